/**
 * @file tests/platform/windows/input/gamepad_vigem_test.cpp
 * @brief Virtual gamepads over the substitute's ViGEmBus: the type choice,
 *        plugging in and out, state conversion, the DualShock 4 resend, and
 *        raw client packets all the way to a recorded report.
 */
#include <gtest/gtest.h>

#include "src/input/input.h"
#include "tests/input/packet_builders.h"
#include "tests/platform/windows/input/gamepad_fixture.h"
#include "tests/support/log_capture.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace {
  using gamepad_vigem = gamepad_platform_test;
  using gamepad_conversion = gamepad_platform_test;

  /** The report a fresh DualShock 4 starts with, spelt out byte by byte. */
  bytes_t initial_ds4_bytes() {
    // Starts from 63 zero bytes, the length the DualShock 4 tests expect of a recorded report, so
    // the lines below set just the non-zero ones. The time stamp in bytes 9 and 10 stays 0.
    bytes_t bytes(63, 0);
    // These are the four stick axes at rest. A state update writes 127 for X and 129 for Y when a
    // stick reads 0, so a test that expects a sent report must overwrite all four.
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0x80;
    bytes[4] = 0x08;
    bytes[11] = 0xFF;
    bytes[12] = 0x01;  // gyroscope X 1
    // The values are copied as they lie in memory, low byte first on Windows: -293 is 0xFEDB, so
    // byte 18 becomes 0xDB and byte 19 becomes 0xFE.
    const std::int16_t accelerometer[] = {-293, 8032, -499};
    std::memcpy(&bytes[18], accelerometer, sizeof(accelerometer));
    bytes[29] = 0x1A;
    bytes[32] = 1;
    // Three touch records of nine bytes start at these offsets. Bytes 1 and 5 of a record carry
    // the state of its two fingers, where the top bit means the finger is not touching.
    for (std::size_t touch : {33u, 42u, 51u}) {
      bytes[touch + 1] = 0x80;
      bytes[touch + 5] = 0x80;
    }
    return bytes;
  }

  // Joins byte 4 (low) and byte 5 (high) into one value. The D-pad direction sits in the low four
  // bits, so an idle pad gives 0x0008 and not 0.
  std::uint16_t ds4_buttons_of(const bytes_t &report) {
    return static_cast<std::uint16_t>(report[4] | report[5] << 8);
  }
}  // namespace

// The cases walk down the order of precedence: a type set by hand wins, then the client-reported
// type, then motion sensors, then a touchpad, and with none of these the pad is an Xbox 360
// controller. "client type 2" also reports motion sensors and a touchpad, yet the log must name
// the type as the reason.
TEST_F(gamepad_vigem, type_choice_follows_setting_and_client_report_with_warnings_in_order) {
  struct case_t {
    const char *name;
    const char *setting;
    // Holds the client-reported type, then the capability bits. In the cases below 0x08 is the
    // touchpad, 0x10 or 0x20 alone is enough to count as motion sensors, and 0x80 is the RGB LED.
    platf::pad_arrival_t arrival;
    bool motion_as_ds4;
    bool touchpad_as_ds4;
    // 0 is an Xbox 360 target and 2 a DualShock 4 target.
    int type;
    std::vector<std::string> lines;
  };
  const case_t cases[] = {
    {"x360 by hand with everything",
     "x360",
     {2, 0x08 | 0x10 | 0x20 | 0x80, 0},
     true,
     true,
     0,
     {"Info: Gamepad 0 will be Xbox 360 controller (manual selection)",
      "Warning: Gamepad 0 has motion sensors, but they are not usable when emulating an Xbox 360 controller",
      "Warning: Gamepad 0 has a touchpad, but it is not usable when emulating an Xbox 360 controller",
      "Warning: Gamepad 0 has an RGB LED, but it is not usable when emulating an Xbox 360 controller"}},
    {"ds4 by hand with nothing",
     "ds4",
     {1, 0, 0},
     true,
     true,
     2,
     {"Info: Gamepad 0 will be DualShock 4 controller (manual selection)",
      "Warning: Gamepad 0 is emulating a DualShock 4 controller, but the client gamepad doesn't have motion sensors active",
      "Warning: Gamepad 0 is emulating a DualShock 4 controller, but the client gamepad doesn't have a touchpad"}},
    {"client type 2", "auto", {2, 0x08 | 0x10, 0}, true, true, 2, {"Info: Gamepad 0 will be DualShock 4 controller (auto-selected by client-reported type)"}},
    {"client type 1", "auto", {1, 0, 0}, true, true, 0, {"Info: Gamepad 0 will be Xbox 360 controller (auto-selected by client-reported type)"}},
    {"motion sensors", "auto", {0, 0x20 | 0x08, 0}, true, false, 2, {"Info: Gamepad 0 will be DualShock 4 controller (auto-selected by motion sensor presence)"}},
    {"motion sensors not wanted as ds4",
     "auto",
     {0, 0x10, 0},
     false,
     true,
     0,
     {"Info: Gamepad 0 will be Xbox 360 controller (default)",
      "Warning: Gamepad 0 has motion sensors, but they are not usable when emulating an Xbox 360 controller"}},
    {"touchpad", "auto", {0, 0x08 | 0x10, 0}, false, true, 2, {"Info: Gamepad 0 will be DualShock 4 controller (auto-selected by touchpad presence)"}},
    {"nothing reported", "auto", {0, 0, 0}, true, true, 0, {"Info: Gamepad 0 will be Xbox 360 controller (default)"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    config::input.gamepad = c.setting;
    config::input.motion_as_ds4 = c.motion_as_ds4;
    config::input.touchpad_as_ds4 = c.touchpad_as_ds4;
    // A new capture for each case keeps the lines of earlier cases out of the search.
    log_capture_t log;
    ASSERT_EQ(0, attach(0, 0, c.arrival));
    EXPECT_EQ(c.type, last_target().type);
    EXPECT_TRUE(last_target().attached);
    const auto text = log.text();
    // The search for a line begins where the previous one was found, which is what checks the
    // order. A line that isn't found leaves the position alone, so the lines after it are still
    // looked for.
    std::size_t from = 0;
    for (const auto &line : c.lines) {
      const auto at = text.find(line, from);
      EXPECT_NE(std::string::npos, at) << "in order: " << line << "\n" << text;
      from = at == std::string::npos ? from : at;
    }
    // Frees slot 0 for the next case and drops the motion data requests that a DualShock 4 attach
    // has queued.
    platf::detach_gamepad(input.get(), 0);
    take_feedback();
  }
}

// The add call is made to fail, so whatever is in the feedback queue afterwards must have been
// sent before the pad was plugged in. A second attach to the same slot then has to replace the
// target left behind by the first.
TEST_F(gamepad_vigem, a_dualshock_4_asks_for_motion_data_before_it_is_plugged_in) {
  winsim::fail_next("vigem_target_add", static_cast<std::uint32_t>(VIGEM_ERROR_NO_FREE_SLOT));
  log_capture_t log;
  EXPECT_EQ(-1, attach(3, 7, {2, 0, 0}));
  EXPECT_TRUE(log.contains("Error: Couldn't add Gamepad to ViGEm connection [E0000002]"));
  const auto messages = take_feedback();
  ASSERT_EQ(2u, messages.size());
  for (std::size_t index = 0; index < 2; ++index) {
    EXPECT_EQ(platf::feedback_motion_event_state, messages[index].type);
    // Feedback carries the client's number for the pad, the second argument of attach, and not the
    // slot number 3.
    EXPECT_EQ(7, messages[index].id);
    EXPECT_EQ(100, messages[index].data.motion_event_state.report_rate);
    // Index 0 expects motion type 1 and index 1 expects type 2, so a change in the order of the
    // two requests fails here.
    EXPECT_EQ(index + 1, messages[index].data.motion_event_state.motion_type) << "accelerometer, then gyroscope";
  }
  EXPECT_FALSE(last_target().attached) << "the target stays in the slot, unplugged";

  EXPECT_EQ(0, attach(3, 7, {2, 0, 0}));
  EXPECT_EQ(1u, winsim::input::vigem_targets().size()) << "the leftover target was freed";
  EXPECT_TRUE(last_target().notification_registered);
}

// Without a bus connection no pad can exist, so attach returns -1. A pad without rumble
// notifications still works, so there attach returns 0 and a warning is enough.
TEST_F(gamepad_vigem, bus_failures_are_reported_and_registration_failure_is_only_warned) {
  struct case_t {
    const char *function;
    int result;
    const char *line;
  };
  const case_t cases[] = {
    {"vigem_connect", -1, "Warning: Couldn't setup connection to ViGEm for gamepad support [E0000001]"},
    {"vigem_target_x360_register_notification", 0, "Warning: Couldn't register notifications for rumble support [E0000012]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.function);
    // The name is compared as a string_view because comparing two char pointers would compare
    // addresses. The armed error code must show up in brackets in the expected log line.
    const auto error = std::string_view {c.function} == "vigem_connect" ? VIGEM_ERROR_BUS_NOT_FOUND : VIGEM_ERROR_NOT_SUPPORTED;
    winsim::fail_next(c.function, static_cast<std::uint32_t>(error));
    log_capture_t log;
    EXPECT_EQ(c.result, attach(0, 0));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    // This also runs after the failed connect, so detaching a slot that was never plugged in must
    // do no harm.
    platf::detach_gamepad(input.get(), 0);
  }
  EXPECT_EQ(0, winsim::input::vigem_connected_clients());
}

// Both pads share one bus connection: two attaches give one connected client, and it must outlive
// the first detach and end with the second.
TEST_F(gamepad_vigem, last_detach_disconnects_the_bus_and_the_next_attach_reconnects) {
  ASSERT_EQ(0, attach(0, 0));
  ASSERT_EQ(0, attach(1, 1));
  EXPECT_EQ(1, winsim::input::vigem_connected_clients());
  {
    // The inner scope ends this capture before the next one starts, so the later check for a
    // connect line can't be met by anything logged here.
    log_capture_t log;
    platf::detach_gamepad(input.get(), 0);
    EXPECT_FALSE(log.contains("Disconnecting from ViGEmBus driver"));
    platf::detach_gamepad(input.get(), 1);
    EXPECT_TRUE(log.contains("Debug: Disconnecting from ViGEmBus driver")) << log.text();
  }
  EXPECT_EQ(0, winsim::input::vigem_connected_clients());
  // Disconnecting is not enough: the client object has to be freed too, or each round of plugging
  // in and out would leak one.
  EXPECT_EQ(0, winsim::input::vigem_allocated_clients());
  EXPECT_TRUE(winsim::input::vigem_targets().empty());

  log_capture_t log;
  ASSERT_EQ(0, attach(5, 0));
  EXPECT_TRUE(log.contains("Debug: Connecting to ViGEmBus driver"));
  EXPECT_EQ(1, winsim::input::vigem_connected_clients());
}

// The low 16 client bits go through unchanged except 0x0800, so all bits set give 0xF7FF. The misc
// bit 0x200000 lies above them and is turned into guide, 0x0400, while the touchpad click 0x100000
// has no counterpart and is dropped.
TEST_F(gamepad_conversion, xbox_360_copies_buttons_and_makes_guide_from_home_or_misc) {
  struct case_t {
    const char *name;
    std::uint32_t buttons;
    std::uint16_t expected;
  };
  const case_t cases[] = {
    {"face buttons and D-pad", 0xF00F, 0xF00F},
    {"home", 0x0400, 0x0400},
    {"misc", 0x200000, 0x0400},
    {"every client bit", 0xFFFFFFFF, 0xF7FF},
    {"touchpad click only", 0x100000, 0x0000},
  };
  ASSERT_EQ(0, attach(0, 0, {1, 0, 0}));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The fields after the buttons are left trigger, right trigger, left stick X and Y, then right
    // stick X and Y. They all differ, so two swapped fields would show.
    platf::update_gamepad_state(input.get(), 0, {c.buttons, 10, 20, -1, 2, -32768, 32767});
    const auto report = last_report();
    ASSERT_EQ(12u, report.size());
    EXPECT_EQ(c.expected, report[0] | report[1] << 8);
    EXPECT_EQ(10, report[2]);
    EXPECT_EQ(20, report[3]);
    EXPECT_EQ((std::vector<std::int16_t> {-1, 2, -32768, 32767}), (std::vector<std::int16_t> {short_at(report, 4), short_at(report, 6), short_at(report, 8), short_at(report, 10)}));
  }
  // One second would hold ten of the 100 ms resends a DualShock 4 gets, so a count still at five,
  // one report per case, proves there are none.
  run_for(1s);
  EXPECT_EQ(5u, last_target().reports.size()) << "no resend for Xbox 360 controllers";
}

// The D-pad becomes a direction counted clockwise from up: 0 is up, 2 right, 4 down, 6 left, 7 up
// left, and 8 means released. The remaining buttons are bits above it, so the four face buttons
// give 0xF0 plus the idle 8, which is 0x00F8.
TEST_F(gamepad_conversion, dualshock_4_buttons_dpad_and_special_byte) {
  struct case_t {
    const char *name;
    std::uint32_t buttons;
    std::uint8_t lt, rt;
    const char *setting;
    std::uint16_t expected_buttons;
    std::uint8_t expected_special;
  };
  const case_t cases[] = {
    {"nothing", 0, 0, 0, "auto", 0x0008, 0},
    {"up", 0x0001, 0, 0, "auto", 0x0000, 0},
    {"up right", 0x0009, 0, 0, "auto", 0x0001, 0},
    {"right", 0x0008, 0, 0, "auto", 0x0002, 0},
    {"down right", 0x000A, 0, 0, "auto", 0x0003, 0},
    {"down", 0x0002, 0, 0, "auto", 0x0004, 0},
    {"down left", 0x0006, 0, 0, "auto", 0x0005, 0},
    {"left", 0x0004, 0, 0, "auto", 0x0006, 0},
    {"up left", 0x0005, 0, 0, "auto", 0x0007, 0},
    {"face buttons", 0xF000, 0, 0, "auto", 0x00F8, 0},
    {"shoulders, share, options, sticks", 0x03F0, 0, 0, "auto", 0xF308, 0},
    {"triggers press L2 and R2", 0, 1, 255, "auto", 0x0C08, 0},
    {"home is PS", 0x0400, 0, 0, "auto", 0x0008, 0x01},
    {"touchpad click", 0x100000, 0, 0, "auto", 0x0008, 0x02},
    {"misc clicks the touchpad", 0x200000, 0, 0, "auto", 0x0008, 0x02},
    {"back with ds4 setting clicks the touchpad too", 0x0020, 0, 0, "ds4", 0x1008, 0x02},
    {"back with auto setting is share only", 0x0020, 0, 0, "auto", 0x1008, 0x00},
  };
  ASSERT_EQ(0, attach(0, 0, {2, 0, 0}));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The pad is attached once, before the loop, so the last two cases pass only if the setting is
    // read again at each update.
    config::input.gamepad = c.setting;
    platf::update_gamepad_state(input.get(), 0, {c.buttons, c.lt, c.rt, 0, 0, 0, 0});
    const auto report = last_report();
    ASSERT_EQ(63u, report.size());
    EXPECT_EQ(c.expected_buttons, ds4_buttons_of(report));
    EXPECT_EQ(c.expected_special, report[6]);
    EXPECT_EQ(c.lt, report[7]);
    EXPECT_EQ(c.rt, report[8]);
  }
}

// The X values fit (value + 32768) / 257 rounded down: 0 gives 127 and 257 gives 128. Y runs the
// other way, as 256 - (value + 32767) / 257 capped at 255: 0 gives 129 and 32767 gives 2. The
// lowest inputs check that Y stops at 255 instead of wrapping to 0.
TEST_F(gamepad_conversion, dualshock_4_sticks_scale_x_and_invert_y) {
  struct case_t {
    std::int16_t value;
    std::uint8_t x, y;
  };
  const case_t cases[] = {
    {0, 127, 129},
    {32767, 255, 2},
    {-32768, 0, 255},
    {-32766, 0, 255},
    {-32767, 0, 255},
    {257, 128, 128},
  };
  ASSERT_EQ(0, attach(0, 0, {2, 0, 0}));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    platf::update_gamepad_state(input.get(), 0, {0, 0, 0, c.value, c.value, c.value, c.value});
    const auto report = last_report();
    EXPECT_EQ((bytes_t {c.x, c.y, c.x, c.y}), bytes_t(report.begin(), report.begin() + 4));
  }
}

TEST_F(gamepad_vigem, dualshock_4_is_resent_every_100_ms_with_one_pending_resend_and_none_after_a_failure) {
  ASSERT_EQ(0, attach(0, 0, {2, 0, 0}));
  platf::update_gamepad_state(input.get(), 0, {});
  ASSERT_EQ(1u, last_target().reports.size());
  // The first resend is due at 100 ms. The change at 50 ms must move it to 150 ms, so nothing may
  // go out at 149 ms and one report must go out at 150 ms.
  run_for(50ms);
  platf::update_gamepad_state(input.get(), 0, {0x1000});
  EXPECT_EQ(2u, last_target().reports.size()) << "a change is sent at once";
  run_for(99ms);
  EXPECT_EQ(2u, last_target().reports.size()) << "the earlier resend was cancelled";
  run_for(1ms);
  EXPECT_EQ(3u, last_target().reports.size());
  // Ten more resends bring the count from 3 to 13.
  run_for(1000ms);
  const auto reports = last_target().reports;
  EXPECT_EQ(13u, reports.size());
  // The time stamp counts 5333 ns units: 100 ms is 18751 of them.
  EXPECT_EQ(18751, static_cast<std::uint16_t>(reports[12][9] | reports[12][10] << 8) - static_cast<std::uint16_t>(reports[11][9] | reports[11][10] << 8));

  // The failure is armed for one call, the next resend. That report isn't recorded, so the count
  // stays at 13.
  winsim::fail_next("vigem_target_ds4_update_ex", static_cast<std::uint32_t>(VIGEM_ERROR_INVALID_TARGET));
  log_capture_t log;
  run_for(100ms);
  EXPECT_TRUE(log.contains("Warning: Couldn't send gamepad input to ViGEm [E0000003]"));
  run_for(1s);
  EXPECT_EQ(13u, last_target().reports.size()) << "no resend after a failed send";
  EXPECT_FALSE(task_pool.next_due());

  // A new state from the client is sent as usual after the failure and starts the resends again,
  // which gives the detach below something to cancel.
  platf::update_gamepad_state(input.get(), 0, {});
  EXPECT_EQ(14u, last_target().reports.size());
  platf::detach_gamepad(input.get(), 0);
  EXPECT_FALSE(task_pool.next_due()) << "detaching cancels the resend";
}

// Follows two packets through the whole input path. Capability bits 0x38 stand for touchpad and
// both motion bits, and buttons 0x1001 are cross and D-pad up.
TEST_F(gamepad_vigem, raw_packets_make_a_dualshock_4_whose_report_matches_byte_for_byte) {
  auto guard = input::init();
  auto session = input::alloc(mail);
  input::passthrough(session, arrival_packet(0, 2, 0x38));
  input::passthrough(session, gamepad_state_packet(0, 1, 0x1001, 0, 32767));
  // passthrough just queues the packets. They are handled here, in order, so the pad exists by the
  // time its state arrives.
  run_ready_tasks(task_pool);

  auto expected = initial_ds4_bytes();
  expected[0] = 255;  // left stick X 32767
  expected[1] = 129;  // left stick Y 0
  expected[2] = 127;  // right stick X 0
  expected[3] = 129;
  // Cross is 0x20, and up is 0 in the low four bits, so the idle 8 must be gone.
  expected[4] = 0x20;  // cross, D-pad up (0)
  auto targets = winsim::input::vigem_targets();
  ASSERT_EQ(1u, targets.size());
  EXPECT_EQ(2, targets[0].type);
  ASSERT_EQ(1u, targets[0].reports.size());
  EXPECT_EQ(expected, targets[0].reports[0]);

  // The session is reset and released first, then a second of pool time lets the queued clean-up
  // unplug the pad. The guard from init goes last, after that work is done.
  input::reset(session);
  session.reset();
  run_for(1s);
  EXPECT_TRUE(winsim::input::vigem_targets().empty());
  EXPECT_EQ(0, winsim::input::vigem_connected_clients());
  guard.reset();
  take_feedback();
}
