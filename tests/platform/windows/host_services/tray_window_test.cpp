/**
 * @file tests/platform/windows/host_services/tray_window_test.cpp
 * @brief The tray window unit on the test's own thread: menu ids, menu and
 *        balloon clicks, quiet hours, Explorer restarts and the loop step.
 */
#include "src/platform/windows/host_services/tray_window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <winsim/core.h>
#include <winsim/tray.h>

#include "tests/support/temp_folder.h"

namespace {
  // The menu callback is a plain function that gets the item and nothing else, so what it sees is
  // kept at file level. Addresses are stored, which lets a test check that the very element of its
  // own array came back, not a copy of it.
  std::vector<tray_menu_item_t *> chosen;
  int balloon_clicks = 0;

  void remember_choice(tray_menu_item_t *item) {
    chosen.push_back(item);
  }

  void count_balloon_click() {
    ++balloon_clicks;
  }

  // Owns the strings and the path array that the tray state points into, so these pointers stay
  // valid until TearDown has destroyed the tray.
  class tray_window_test: public ::testing::Test {
  protected:
    // The two counters outlive a test and are cleared first. The pointers are taken after both
    // strings have their final value, since assigning to a string again could leave its c_str()
    // dangling.
    void SetUp() override {
      chosen.clear();
      balloon_clicks = 0;
      icon = folder.write("normal.ico", "icon").string();
      other_icon = folder.write("other.ico", "icon").string();
      paths[0] = icon.c_str();
      paths[1] = other_icon.c_str();
      tray.icon = icon.c_str();
      tray.tooltip = "Tip";
      tray.icon_path_count = 2;
      tray.icon_paths = paths;
    }

    void TearDown() override {
      // Destroying comes first because it leaves a quit message on this thread. Without the pump
      // after it, the next test's tray_pump would meet that message and report the end of its
      // loop.
      tray_destroy();
      pump_all();
      winsim::reset_all();
    }

    /** Drops every message left for this thread, the quit message included. */
    static void pump_all() {
      MSG message;
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      }
    }

    /** Opens the menu with a right click, choosing `command`, and handles it. */
    static void choose(UINT command) {
      // The answer is set before the click because the menu is opened and answered while tray_pump
      // handles the click. A failed ASSERT here leaves this helper but not the calling test.
      winsim::tray::choose_menu_command(command);
      ASSERT_TRUE(winsim::tray::click_icon(WM_RBUTTONUP));
      tray_pump(false);
    }

    winsim::tray::notify_call_t last_call() const {
      return winsim::tray::notify_calls().back();
    }

    test_support::temp_folder_t folder;
    std::string icon;
    std::string other_icon;
    const char *paths[2] {};
    tray_state_t tray {};
  };

  TEST_F(tray_window_test, menu_commands_count_from_1000_with_separators_and_submenus) {
    // Ids are given to separators too: open is 1000, the separator 1001, reset 1002, the two inner
    // items 1003 and 1004, and more 1005. An entry with null text ends each array.
    tray_menu_item_t inner[] = {
      {"inner one", 0, 0, 0, remember_choice, nullptr, nullptr},
      {"inner two", 0, 1, 0, remember_choice, nullptr, nullptr},
      {nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
    };
    tray_menu_item_t items[] = {
      {"open", 0, 0, 0, remember_choice, nullptr, nullptr},
      {"-", 0, 0, 0, nullptr, nullptr, nullptr},
      {"reset", 1, 0, 0, remember_choice, nullptr, nullptr},
      {"more", 0, 0, 0, nullptr, nullptr, inner},
      {nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
    };
    tray.menu = items;
    ASSERT_EQ(tray_create(&tray), 0);

    // The item shown as disabled still runs its callback here, because the substitute hands over
    // the chosen id whatever the item's state is.
    choose(1002);
    const auto shown = winsim::tray::last_tracked_menu();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].id, 1000u);
    EXPECT_TRUE(shown[1].separator);
    EXPECT_EQ(shown[2].id, 1002u);
    EXPECT_EQ(shown[2].state, static_cast<UINT>(MFS_DISABLED));
    // The submenu takes the next ids before the item that opens it.
    EXPECT_EQ(shown[3].id, 1005u);
    const auto submenu = winsim::tray::menu_items(shown[3].submenu);
    ASSERT_EQ(submenu.size(), 2u);
    EXPECT_EQ(submenu[0].id, 1003u);
    EXPECT_EQ(submenu[1].id, 1004u);
    EXPECT_EQ(submenu[1].state, static_cast<UINT>(MFS_CHECKED));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], &items[2]);

    choose(1004);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1], &inner[1]);

    // Nothing chosen, a left click, and a command below 1000 run nothing.
    choose(0);
    winsim::tray::choose_menu_command(999);
    ASSERT_TRUE(winsim::tray::click_icon(WM_LBUTTONUP));
    tray_pump(false);
    EXPECT_EQ(chosen.size(), 2u);
  }

  TEST_F(tray_window_test, balloons_show_only_when_the_user_accepts_notifications) {
    ASSERT_EQ(tray_create(&tray), 0);
    tray.notification_title = "Title";
    tray.notification_text = "Text";
    tray.notification_icon = other_icon.c_str();

    struct case_t {
      QUERY_USER_NOTIFICATION_STATE state;
      bool shown;
    };
    // The accepting state stands between refusing ones, so the last case also shows that a title
    // and text once shown are blanked again.
    for (const auto &c : {case_t {QUNS_QUIET_TIME, false}, case_t {QUNS_RUNNING_D3D_FULL_SCREEN, false}, case_t {QUNS_ACCEPTS_NOTIFICATIONS, true}, case_t {QUNS_BUSY, false}}) {
      SCOPED_TRACE(c.state);
      winsim::tray::set_notification_state(c.state);
      tray_refresh(&tray);
      // A refused balloon still sends the update: icon, tip and flags are the same in every case,
      // and just the title and text are emptied.
      const auto call = last_call();
      EXPECT_EQ(call.message, static_cast<DWORD>(NIM_MODIFY));
      EXPECT_EQ(call.info_title, c.shown ? "Title" : "");
      EXPECT_EQ(call.info, c.shown ? "Text" : "");
      EXPECT_EQ(call.icon, icon + ":small");
      EXPECT_EQ(call.balloon_icon, other_icon + ":double");
      EXPECT_EQ(call.info_flags, static_cast<DWORD>(NIIF_USER | NIIF_LARGE_ICON));
      EXPECT_EQ(call.tip, "Tip");
    }
  }

  // The first click proves that the action is wired up. Without it, a count that stays at 1 after
  // the second balloon would say nothing about clearing.
  TEST_F(tray_window_test, a_balloon_without_an_action_clears_the_earlier_one) {
    ASSERT_EQ(tray_create(&tray), 0);
    tray.notification_title = "Pairing";
    tray.notification_cb = count_balloon_click;
    tray_refresh(&tray);
    ASSERT_TRUE(winsim::tray::click_icon(NIN_BALLOONUSERCLICK));
    tray_pump(false);
    EXPECT_EQ(balloon_clicks, 1);

    tray.notification_title = "Stream";
    tray.notification_cb = nullptr;
    tray_refresh(&tray);
    ASSERT_TRUE(winsim::tray::click_icon(NIN_BALLOONUSERCLICK));
    tray_pump(false);
    EXPECT_EQ(balloon_clicks, 1);
  }

  TEST_F(tray_window_test, the_icon_comes_back_after_explorer_restarts) {
    ASSERT_EQ(tray_create(&tray), 0);
    // Icon and tip are changed after creation, so the icon added back must come from the latest
    // refresh and not from the values tray_create was given.
    tray.icon = other_icon.c_str();
    tray.tooltip = "Later tip";
    tray_refresh(&tray);
    winsim::tray::restart_explorer();
    // The restart takes the icon away at once, and it returns only when the pump handles the
    // message that the restart left for the window.
    EXPECT_FALSE(winsim::tray::icon_shown());
    tray_pump(false);
    EXPECT_TRUE(winsim::tray::icon_shown());
    const auto call = last_call();
    EXPECT_EQ(call.message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(call.icon, other_icon + ":small");
    EXPECT_EQ(call.tip, "Later tip");
  }

  TEST_F(tray_window_test, pump_without_blocking_returns_at_once_and_destroy_ends_the_loop) {
    ASSERT_EQ(tray_create(&tray), 0);
    EXPECT_EQ(tray_pump(false), 0);
    // The tray holds six icons for its two icon paths. The zero counts after tray_destroy show
    // that these and the menus were released.
    EXPECT_EQ(winsim::tray::icon_count(), 6u);
    tray_destroy();
    EXPECT_FALSE(winsim::tray::icon_shown());
    EXPECT_EQ(winsim::tray::icon_count(), 0u);
    EXPECT_EQ(winsim::tray::menu_count(), 0u);
    // A blocking pump on an empty queue would hang the test. The quit message left by tray_destroy
    // makes it return -1 instead.
    EXPECT_EQ(tray_pump(true), -1);
    // A second tray can be made once the first is gone.
    ASSERT_EQ(tray_create(&tray), 0);
  }
}  // namespace
