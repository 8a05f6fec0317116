/**
 * @file tests/platform/windows/host_services/system_tray_test.cpp
 * @brief The host's tray on its own thread: announcements, the menu
 *        actions, quitting (also in the middle of an announcement), quiet
 *        hours and a shell that comes up late.
 */
#include "src/platform/windows/host_services/system_tray.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <winsim/clock.h>
#include <winsim/console.h>
#include <winsim/core.h>
#include <winsim/process.h>
#include <winsim/tray.h>

#include "src/platform/common.h"
#include "src/platform/notify.h"
#include "tests/support/log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace {
  using namespace std::chrono_literals;

  constexpr const char *normal_icon = "assets/web/images/lumivane.ico";
  constexpr const char *locked_icon = "assets/web/images/lumivane-locked.ico";
  constexpr const char *playing_icon = "assets/web/images/lumivane-playing.ico";
  constexpr const char *pausing_icon = "assets/web/images/lumivane-pausing.ico";

  // These must equal the ids of the host's menu entries, as choose() picks an entry by its id.
  constexpr UINT open_command = 1000;
  constexpr UINT quit_command = 1004;

  /** Long enough for any loaded machine; only reached when something is broken. */
  constexpr auto patience = 30s;

  template<class condition_t>
  bool eventually(condition_t condition) {
    return test_support::eventually(condition, patience);
  }

  // Written on the tray thread and read by the test, hence atomic. -1 means that no exit was
  // requested.
  std::atomic<int> requested_exit_code {-1};

  /** Stands for the host's exit path: records the code and stops the tray, as the interrupt handler does. */
  int record_exit_and_stop_tray(int exit_code, bool) {
    // Stored before the tray is stopped, so a test that has waited for the tray thread to end
    // finds the code in place.
    requested_exit_code = exit_code;
    system_tray::stop_tray();
    return 0;
  }

  // Gives each test its own folder with the four icons and an exit request that records the code
  // instead of ending the process. The tray works on its own thread, so tests act through
  // announcements or menu clicks and then wait for a log line.
  class system_tray_test: public ::testing::Test {
  protected:
    void SetUp() override {
      previous_folder = std::filesystem::current_path();
      for (const char *icon : {normal_icon, locked_icon, playing_icon, pausing_icon}) {
        folder.write(icon, "icon");
      }
      std::filesystem::current_path(folder.path());
      requested_exit_code = -1;
      platf::set_exit_request(record_exit_and_stop_tray);
    }

    void TearDown() override {
      // The tray thread must be gone first: it uses the exit request, the icon files and the
      // simulator, which are all taken away below.
      stop_and_wait();
      platf::set_exit_request(nullptr);
      std::filesystem::current_path(previous_folder);
      ::unsetenv("ProgramFiles");
      winsim::reset_all();
    }

    /** Times a line was logged so far. */
    std::size_t logged(const std::string &line) const {
      const auto text = log.text();
      std::size_t count = 0;
      // Steps over each match by its length, so the text must not be empty: the search would then
      // find the same place forever.
      for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
        ++count;
      }
      return count;
    }

    /** Starts the tray and waits until it takes announcements. */
    void start() {
      // A test may start the tray more than once, and the line of an earlier start is still in the
      // log. On the second start the count must go from 1 to 2.
      const auto created_before = logged("System tray created");
      // A failed ASSERT returns from this helper alone; the calling test goes on.
      ASSERT_EQ(system_tray::start_tray_thread(), 0);
      ASSERT_TRUE(eventually([&] { return logged("System tray created") > created_before; }));
    }

    void stop_and_wait() {
      system_tray::stop_tray();
      // Without a started thread there is no end to wait for, and the wait would run into the full
      // 30 seconds. A thread that failed to set up its tray logs another last line, so either one
      // is accepted.
      if (log.contains("System tray thread started")) {
        EXPECT_TRUE(eventually([this] { return log.contains("System tray thread ended") || log.contains("Failed to initialize tray in thread"); }));
      }
    }

    /** The calls since `from`. */
    static std::vector<winsim::tray::notify_call_t> calls_since(std::size_t from) {
      auto calls = winsim::tray::notify_calls();
      // The limit keeps the start inside the list: with from 3 and two calls, it begins at the end
      // and the result is empty.
      return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end()};
    }

    /** Chooses a menu command on the tray thread and waits until the menu was shown. */
    static void choose(UINT command) {
      // Set before the click, because the click opens the menu that takes the choice. The action
      // may still be running on return, so callers wait for its effect.
      winsim::tray::choose_menu_command(command);
      ASSERT_TRUE(winsim::tray::click_icon(WM_RBUTTONUP));
    }

    test_support::log_capture_t log;
    test_support::temp_folder_t folder;
    std::filesystem::path previous_folder;
  };

  TEST_F(system_tray_test, announcements_before_the_tray_runs_are_ignored) {
    platf::notify_pairing_request();
    platf::notify_stream_started("Game");
    EXPECT_TRUE(winsim::tray::notify_calls().empty());
    // Stopping a tray that was never started must succeed, as TearDown() does so after this test.
    EXPECT_EQ(system_tray::stop_tray(), 0);
  }

  TEST_F(system_tray_test, each_announcement_clears_then_shows_its_balloon) {
    start();
    struct case_t {
      const char *name;
      void (*announce)();
      std::string icon;
      std::string balloon_icon;
      std::string title;
      std::string text;
      std::string tip;
    };
    // The order matters: pairing follows a running stream to show that the icon and the tip go
    // back to normal, while the balloon alone carries the locked icon.
    const case_t cases[] = {
      {"started A", [] { platf::notify_stream_started("Game A"); }, playing_icon, playing_icon, "벤드라켈 · 화면 공유 시작", "Game A 화면을 공유하고 있습니다.", "Game A 화면을 공유하고 있습니다."},
      {"started B", [] { platf::notify_stream_started("Game B"); }, playing_icon, playing_icon, "벤드라켈 · 화면 공유 시작", "Game B 화면을 공유하고 있습니다.", "Game B 화면을 공유하고 있습니다."},
      {"pairing while streaming", [] { platf::notify_pairing_request(); }, normal_icon, locked_icon, "벤드라켈 · 새 연결 요청", "새 기기를 연결하려면 여기를 누르세요.", "Vendrakel"},
      {"paused", [] { platf::notify_stream_paused("Game B"); }, pausing_icon, pausing_icon, "벤드라켈 · 화면 공유 일시정지", "Game B 화면 공유가 일시정지되었습니다.", "Game B 화면 공유가 일시정지되었습니다."},
      {"stopped", [] { platf::notify_stream_stopped("Game B"); }, normal_icon, normal_icon, "벤드라켈 · 화면 공유 종료", "Game B 화면 공유가 종료되었습니다.", "Vendrakel"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const auto before = winsim::tray::notify_calls().size();
      c.announce();
      // Read without waiting, so an announcement must have made both calls by the time it returns.
      const auto calls = calls_since(before);
      // The first call has an empty title and clears the old balloon; the second shows the new
      // one.
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].icon, c.icon + ":small");
      EXPECT_EQ(calls[0].info_title, "");
      EXPECT_EQ(calls[1].icon, c.icon + ":small");
      EXPECT_EQ(calls[1].balloon_icon, c.balloon_icon + ":double");
      EXPECT_EQ(calls[1].info_title, c.title);
      EXPECT_EQ(calls[1].info, c.text);
      EXPECT_EQ(calls[1].tip, c.tip);
    }
  }

  TEST_F(system_tray_test, the_pairing_balloon_opens_the_pin_page_and_a_stream_balloon_opens_nothing) {
    // Lets the harmless command true stand for the browser. The page's address takes the place of
    // %1, so it can be read from the command line.
    winsim::process::set_association("https", "true %1");
    start();
    platf::notify_pairing_request();
    ASSERT_TRUE(winsim::tray::click_icon(NIN_BALLOONUSERCLICK));
    ASSERT_TRUE(eventually([] { return winsim::process::creations().size() == 1; }));
    EXPECT_EQ(winsim::process::creations()[0].command_line, "true https://localhost:47990/pin");

    platf::notify_stream_started("Game");
    ASSERT_TRUE(winsim::tray::click_icon(NIN_BALLOONUSERCLICK));
    // The menu's "open" with no ProgramFiles marks when the click was handled.
    choose(open_command);
    ASSERT_TRUE(eventually([this] { return log.contains("Could not open Vendrakel client: "); }));
    // Still the one process from the pairing balloon: the stream's click must have cleared the
    // page that the earlier balloon would open.
    EXPECT_EQ(winsim::process::creations().size(), 1u);
  }

  TEST_F(system_tray_test, quit_exits_with_1115_without_a_console_and_0_with_one) {
    for (bool console : {false, true}) {
      SCOPED_TRACE(console ? "console" : "no console");
      winsim::console::set_console_window(console);
      // A log for this round alone; the fixture's log would still hold the "ended" line of the
      // round before and end the wait too early.
      test_support::log_capture_t run_log;
      start();
      choose(quit_command);
      ASSERT_TRUE(eventually([&] { return run_log.contains("System tray thread ended"); }));
      EXPECT_TRUE(run_log.contains("Quitting from system tray"));
      EXPECT_EQ(requested_exit_code.load(), console ? 0 : 1115);
      EXPECT_FALSE(winsim::tray::icon_shown());
      requested_exit_code = -1;
    }
  }

  /** An announcement that starts once the quit action runs and holds the tray lock while the tray thread must answer it. */
  std::thread announcer;

  // Runs on the tray thread as the exit request of the quit action, and brings about the
  // deadlock's conditions on purpose.
  int quit_during_announcement(int exit_code, bool) {
    requested_exit_code = exit_code;
    // Counted before the announcer starts; afterwards its menu might already be included, and the
    // wait would see no increase.
    const auto menus_before = winsim::tray::menu_count();
    announcer = std::thread([] { platf::notify_stream_started("Game"); });
    // The announcement has the lock once it built its menu; it now waits for this thread.
    eventually([menus_before] { return winsim::tray::menu_count() > menus_before; });
    // The announcer now holds the tray lock and waits for this thread. If stop_tray() waited for
    // that lock here, neither could go on.
    system_tray::stop_tray();
    return 0;
  }

  TEST_F(system_tray_test, quitting_during_an_announcement_does_not_deadlock) {
    test_support::log_capture_t run_log;
    platf::set_exit_request(quit_during_announcement);
    start();
    choose(quit_command);
    // Waiting for the log line before the join makes a deadlock show up first as a timed-out wait.
    ASSERT_TRUE(eventually([&] { return run_log.contains("System tray thread ended"); }));
    announcer.join();
    EXPECT_EQ(requested_exit_code.load(), 1115);
    EXPECT_FALSE(winsim::tray::icon_shown());
  }

  TEST_F(system_tray_test, the_client_program_starts_elevated_from_program_files) {
    // A small script takes the client's place; it is really run, which is why it is made
    // executable below.
    const auto client = folder.write("Apps/Vendrakel/ClientUI/Vendrakel-Client.exe", "#!/bin/sh\nexit 0\n");
    ::chmod(client.c_str(), 0755);
    ::setenv("ProgramFiles", (folder.path() / "Apps").c_str(), 1);
    start();
    choose(open_command);
    ASSERT_TRUE(eventually([] { return !winsim::process::creations().empty(); }));
    const auto started = winsim::process::creations()[0];
    // The path is expected in quotes, so that a folder name with spaces would still be read as one
    // program path.
    EXPECT_EQ(started.command_line, "\"" + client.string() + "\"");
    EXPECT_EQ(started.current_directory, client.parent_path().string());
    EXPECT_TRUE(log.contains("Opening UI from system tray"));
    // The client runs on by itself; the test's folder goes only after it ended.
    EXPECT_TRUE(winsim::process::wait_for_exit(started.process_id, patience));
  }

  TEST_F(system_tray_test, a_missing_or_relative_program_files_starts_nothing) {
    start();
    // The missing case has to come first, since the variable set for "Apps" stays set until
    // TearDown().
    for (const char *value : {static_cast<const char *>(nullptr), "Apps"}) {
      SCOPED_TRACE(value ? value : "missing");
      if (value) {
        ::setenv("ProgramFiles", value, 1);
      }
      // Both rounds expect the same message, so each needs a log that starts empty.
      test_support::log_capture_t run_log;
      choose(open_command);
      ASSERT_TRUE(eventually([&] { return run_log.contains("Could not open Vendrakel client: %ProgramFiles% is missing or not an absolute path"); }));
    }
    EXPECT_TRUE(winsim::process::creations().empty());
  }

  TEST_F(system_tray_test, reset_and_restart_run_from_the_menu) {
    start();
    choose(1002);
    // Waits for the reset to run before the restart is chosen, because the restart ends the tray.
    ASSERT_TRUE(eventually([this] { return log.contains("Resetting display device config from system tray"); }));
    choose(1003);
    ASSERT_TRUE(eventually([this] { return log.contains("System tray thread ended"); }));
    EXPECT_TRUE(log.contains("Restarting from system tray"));
    // A restart asks for exit code 0 even without a console, where quitting gives 1115.
    EXPECT_EQ(requested_exit_code.load(), 0);
  }

  TEST_F(system_tray_test, the_icon_appears_once_the_shell_is_up) {
    winsim::clock::use_virtual();
    winsim::tray::set_shell_up(false);
    ASSERT_EQ(system_tray::start_tray_thread(), 0);
    // Three queries show that the thread keeps asking for the shell instead of giving up after the
    // first miss.
    ASSERT_TRUE(eventually([] { return winsim::tray::shell_window_queries() >= 3; }));
    EXPECT_FALSE(winsim::tray::icon_shown());
    winsim::tray::set_shell_up(true);
    ASSERT_TRUE(eventually([this] { return log.contains("System tray created"); }));
    EXPECT_TRUE(winsim::tray::icon_shown());
  }

  TEST_F(system_tray_test, the_thread_lets_everyone_wait_on_it) {
    // Armed before the start, because the new thread makes this call while it sets up. The failure
    // must keep the tray from coming up, not just leave a warning.
    winsim::fail_next("SetSecurityInfo", 5);
    ASSERT_EQ(system_tray::start_tray_thread(), 0);
    ASSERT_TRUE(eventually([this] { return log.contains("Failed to initialize tray in thread"); }));
    EXPECT_TRUE(log.contains("Warning: SetSecurityInfo() failed: 5"));
    EXPECT_FALSE(winsim::tray::icon_shown());
  }
}  // namespace
