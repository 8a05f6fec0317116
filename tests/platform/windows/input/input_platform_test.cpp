/**
 * @file tests/platform/windows/input/input_platform_test.cpp
 * @brief The Windows input layer: capabilities, gamepad choices after the
 *        bus probe, and the records its events give the HID backend, read
 *        back as the reports the tests' plug-in received.
 */
#include <gtest/gtest.h>

#include <string>

#include <windows.h>
#include <winuser.h>

#include <winsim/core.h>
#include <winsim/input.h>

#include "src/config/config.h"
#include "src/input/input.h"
#include "src/platform/input.h"
#include "tests/platform/windows/input/inputshim_folder.h"
#include "tests/support/log_capture.h"

using namespace test_support;
using reports_t = std::vector<report_t>;

namespace test_support {
  /** The plug-in folder the process-wide backend was opened from. */
  std::vector<report_t> take_end_to_end_reports();
}  // namespace test_support

namespace {
  // Drives the platform input functions against a simulated user32 and gamepad bus, then checks
  // return values, log lines and the reports the plug-in recorded. The settings, the simulated bus
  // and the report list are shared by the whole process. SetUp therefore saves the settings and
  // empties the list, and TearDown puts the settings and the bus back, removes user32 and empties
  // the list again. Without that, a test comparing whole report lists would also see what an
  // earlier test sent.
  class input_platform: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_settings = config::input;
      take_end_to_end_reports();
    }

    void TearDown() override {
      config::input = saved_settings;
      winsim::input::set_vigem_bus_installed(true);
      winsim::modules::remove("user32.dll");
      take_end_to_end_reports();
    }

    config::input_t saved_settings;
  };
}  // namespace

TEST_F(input_platform, capabilities_follow_the_gamepad_setting_and_synthetic_pointer_support) {
  struct case_t {
    const char *name;
    const char *gamepad;
    bool synthetic_pointer;
    bool native_pen_touch;
    int caps;
  };
  // The first case expects 0 although pen and touch is switched on, because user32 lacks the
  // functions for it. The last expects 2 with the functions present and the setting off, so both
  // are needed for the extra 1 in the middle case.
  const case_t cases[] = {
    {"x360 without synthetic pointer", "x360", false, true, 0},
    {"auto with pen and touch", "auto", true, true, 3},
    {"ds4 with pen and touch off", "ds4", true, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture each round keeps the warning of the first case from being found in the later
    // ones.
    log_capture_t log;
    config::input.gamepad = c.gamepad;
    config::input.native_pen_touch = c.native_pen_touch;
    winsim::input::install_user32(c.synthetic_pointer);
    EXPECT_EQ(c.caps, platf::input_caps());
    EXPECT_EQ(!c.synthetic_pointer, log.contains("Warning: Touch input requires Windows 10 1809 or later"));
  }
}

TEST_F(input_platform, gamepad_choices_follow_the_start_up_bus_probe) {
  {
    log_capture_t log;
    winsim::input::set_vigem_bus_installed(false);
    auto guard = input::init();
    EXPECT_TRUE(log.contains("Fatal: ViGEmBus is not installed or running. You must install ViGEmBus for gamepad support!"));
    EXPECT_TRUE(input::check_gamepads());
    EXPECT_TRUE(log.contains("Warning: Gamepad ds4 is disabled due to gamepads.vigem-not-available"));
  }
  // The bus is probed by init(), so installing it changes nothing until init() runs again; the
  // first guard has already gone with its block.
  winsim::input::set_vigem_bus_installed(true);
  auto guard = input::init();
  EXPECT_FALSE(input::check_gamepads());
  // The guard is still alive here, so these zeros show that the probe itself leaves no client
  // behind.
  EXPECT_EQ(0, winsim::input::vigem_connected_clients());
  EXPECT_EQ(0, winsim::input::vigem_allocated_clients());
  // A null input object still gives the full list, but the entry after "auto" stays disabled even
  // though the bus is present.
  const auto without_object = platf::gamepad_choices(nullptr);
  ASSERT_EQ(3u, without_object.size());
  EXPECT_EQ("auto", without_object[0].name);
  EXPECT_FALSE(without_object[1].enabled);
}

TEST_F(input_platform, mouse_events_become_the_backend_reports) {
  auto object = platf::create_input();
  platf::touch_port_t port {};
  port.width = 1920;
  port.height = 1080;
  // Half the width scales to 16383 and the full height to 32767, each sent low byte first: 0xFF,
  // 0x3F and 0xFF, 0x7F.
  platf::mouse_move_abs(object.get(), port, 960, 1080);
  platf::mouse_move_abs(object.get(), port, 1920, 0);
  // Held buttons share one byte, so it runs 0x10, 0x18, 0x10, 0 as button 4 goes down and up
  // inside button 5. Each of these reports repeats the last absolute position.
  platf::mouse_button(object.get(), 5, false);
  platf::mouse_button(object.get(), 4, false);
  platf::mouse_button(object.get(), 4, true);
  platf::mouse_button(object.get(), 5, true);
  // Even a move by zero switches collections: the absolute one lets go at its last position, then
  // the relative report follows.
  platf::mouse_move_rel(object.get(), 0, 0);
  const reports_t expected {
    {2, 0, 0, 0, 0, 0, 0, 0},  // the relative collection lets go first
    {3, 0, 0xFF, 0x3F, 0xFF, 0x7F, 0, 0},  // 32768 of 65535 is 16383
    {3, 0, 0xFF, 0x7F, 0, 0, 0, 0},
    {3, 0x10, 0xFF, 0x7F, 0, 0, 0, 0},
    {3, 0x18, 0xFF, 0x7F, 0, 0, 0, 0},
    {3, 0x10, 0xFF, 0x7F, 0, 0, 0, 0},
    {3, 0, 0xFF, 0x7F, 0, 0, 0, 0},
    {3, 0, 0xFF, 0x7F, 0, 0, 0, 0},
    {2, 0, 0, 0, 0, 0, 0, 0},
  };
  EXPECT_EQ(expected, take_end_to_end_reports());
}

TEST_F(input_platform, one_failure_message_per_run_of_failures) {
  auto object = platf::create_input();
  log_capture_t log;
  for (int attempt = 0; attempt < 10; ++attempt) {
    platf::text_event(object.get(), "\xC3\xA9", 2);
  }
  // An accepted key ends the run of failures, so the unsupported key after it is logged again:
  // eleven failures, two messages.
  platf::key_event(object.get(), 'A', false, 0);
  platf::key_event(object.get(), 'A', true, 0);
  platf::key_event(object.get(), VK_VOLUME_MUTE, false, 0);
  const std::string failure = "Error: Vendrakel WinUHid input failed (unsupported key or device unavailable).";
  const auto text = log.text();
  const auto first = text.find(failure);
  ASSERT_NE(first, std::string::npos);
  const auto second = text.find(failure, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.find(failure, second + 1), std::string::npos);
  // Only the press and release of 'A' reached the plug-in.
  EXPECT_EQ(2u, take_end_to_end_reports().size());
}
