/**
 * @file tests/input/gamepad_handling_test.cpp
 * @brief Client gamepads against the recorded platform calls: global ids,
 *        state and extension packets, releases and guide emulation on a
 *        manual clock.
 */
#include <gtest/gtest.h>

#include "src/input/input_handlers.h"
#include "tests/input/input_fixture.h"
#include "tests/support/log_capture.h"

using namespace test_support;
using namespace std::chrono_literals;
using calls_t = std::vector<std::string>;

namespace {
  constexpr std::uint16_t back = 0x0020;

  // Expected recorder line for a gamepad whose other state fields are all 0. Buttons print as
  // eight hex digits, so state_call(0, 0x1000) gives "update_gamepad_state 0 00001000 0 0 0 0 0
  // 0".
  std::string state_call(int global_id, std::uint32_t buttons) {
    return fmt::format("update_gamepad_state {} {:08X} 0 0 0 0 0 0", global_id, buttons);
  }

  class gamepad_handling: public input_session_test {
  protected:
    // The base TearDown comes first because it ends the session and runs the release tasks; the
    // mask can be checked only after that. An id left behind would shift the global ids that later
    // tests expect. The attach result is put back to 0 so that a forced failure does not reach the
    // next test.
    void TearDown() override {
      input_session_test::TearDown();
      set_attach_result(0);
      EXPECT_EQ(0, input::pad_id_mask) << "every global id is back after the session";
    }
  };

  using gamepad_guide = gamepad_handling;
}  // namespace

// The second packet argument is the mask of present controllers. Bit 2 set for an unknown
// controller 2 attaches it under global id 0, and the same packet then delivers its buttons. A
// later packet with the bit clear sends a final state, detaches and frees the id.
TEST_F(gamepad_handling, state_for_a_new_controller_attaches_with_an_empty_arrival_then_sends) {
  send(gamepad_state_packet(2, 1 << 2, 0x1000));
  EXPECT_EQ((calls_t {"attach_gamepad 0 2 type=0 caps=0000 buttons=00000000", state_call(0, 0x1000)}), calls_now());

  send(gamepad_state_packet(2, 0, 0));
  EXPECT_EQ((calls_t {state_call(0, 0), "detach_gamepad 0"}), calls_now());
  EXPECT_EQ(0, input::pad_id_mask);
}

// The last argument supplies the upper 16 bits: 0x0020 << 16 | 0x8000 = 0x00208000. Only the last
// call is compared, since the attach comes before it.
TEST_F(gamepad_handling, button_set_joins_upper_and_lower_flags) {
  send(gamepad_state_packet(0, 1, 0x8000, 0x0020));
  EXPECT_EQ(state_call(0, 0x00208000), calls_now().back());
}

TEST_F(gamepad_handling, out_of_range_and_unallocated_controllers_are_warned_and_ignored) {
  struct case_t {
    const char *name;
    packet_t packet;
    const char *warning;
  };
  const case_t cases[] = {
    {"state for -1", gamepad_state_packet(-1, 0xFFFF, 0), "Warning: ControllerNumber out of range [-1]"},
    {"state for 16", gamepad_state_packet(16, 0xFFFF, 0), "Warning: ControllerNumber out of range [16]"},
    {"disconnect of a free slot", gamepad_state_packet(3, 0, 0), "Warning: ControllerNumber [3] not allocated"},
    {"motion before any gamepad 5", motion_packet(5, 1, 1.0f), "Warning: ControllerNumber [5] not allocated"},
    {"battery for 16", battery_packet(16, 1, 50), "Warning: ControllerNumber out of range [16]"},
    {"arrival for 16", arrival_packet(16, 2), "Warning: ControllerNumber out of range [16]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps an earlier case's warning from satisfying this one.
    log_capture_t log;
    send(c.packet);
    EXPECT_TRUE(calls_now().empty());
    EXPECT_TRUE(log.contains(c.warning)) << log.text();
  }
}

// An arrival attaches on its own, without waiting for a state packet, and hands its type,
// capabilities and buttons to the platform.
TEST_F(gamepad_handling, arrival_describes_the_gamepad_and_a_second_arrival_is_refused) {
  send(arrival_packet(1, 2, 0x0038, 0x000FFFFF));
  EXPECT_EQ((calls_t {"attach_gamepad 0 1 type=2 caps=0038 buttons=000FFFFF"}), calls_now());

  log_capture_t log;
  send(arrival_packet(1, 2));
  EXPECT_TRUE(calls_now().empty());
  EXPECT_TRUE(log.contains("Warning: ControllerNumber already allocated [1]"));
}

// After a failed attach no state is sent and the slot stays unallocated, so the next state packet
// starts again from the attach.
TEST_F(gamepad_handling, a_failed_attach_gives_the_id_back_and_the_next_state_tries_again) {
  set_attach_result(-1);
  send(gamepad_state_packet(0, 1, 0));
  EXPECT_EQ((calls_t {"attach_gamepad 0 0 type=0 caps=0000 buttons=00000000"}), calls_now());
  EXPECT_EQ(0, input::pad_id_mask);

  set_attach_result(0);
  send(gamepad_state_packet(0, 1, 0));
  EXPECT_EQ((calls_t {"attach_gamepad 0 0 type=0 caps=0000 buttons=00000000", state_call(0, 0)}), calls_now());
}

// Each recorded line holds global id 0, then the client's own number 4. The touch values are
// brought into 0 to 1: 1.5 becomes 1, -0.5 becomes 0, and NaN becomes 0.
TEST_F(gamepad_handling, extension_packets_reach_the_platform_with_the_global_id) {
  send(arrival_packet(4, 2));
  calls_now();
  send(gamepad_touch_packet(4, 1, 9, 1.5f, -0.5f, std::numeric_limits<float>::quiet_NaN()));
  send(motion_packet(4, 2, 12.5f));
  send(battery_packet(4, 3, 80));
  EXPECT_EQ((calls_t {
              "gamepad_touch_event 0 4 1 9 1 0 0",
              "gamepad_motion_event 0 4 2 12.5 0 0",
              "gamepad_battery_event 0 4 3 80",
            }),
            calls_now());
}

// Controllers 0 to 7 of the fixture's session go first and take the low eight ids; the same
// numbers in the other session take the high eight. That fills the mask to 0xFFFF, and 0x00FF
// remains once the other session is gone.
TEST_F(gamepad_handling, seventeen_gamepads_across_two_sessions_leave_the_last_without_one) {
  auto other_mail = std::make_shared<safe::mail_raw_t>();
  auto other = input::alloc(other_mail);
  for (int n = 0; n < 16; ++n) {
    input::passthrough(n < 8 ? session : other, gamepad_state_packet(static_cast<std::int16_t>(n % 8), 0xFF, 0));
  }
  calls_now();
  EXPECT_EQ(0xFFFF, input::pad_id_mask);

  send(arrival_packet(9, 1));
  EXPECT_TRUE(calls_now().empty()) << "no id is free: ignored without a message";

  input::reset(other);
  // Drops the test's handle; the release runs as pool tasks, so the mask changes only once the
  // clock step below has run them.
  other.reset();
  run_for(1s);
  EXPECT_EQ(0x00FF, input::pad_id_mask) << "the other session's gamepads were released with its input state";
}

TEST_F(gamepad_handling, destroying_the_input_state_releases_used_slots_on_the_worker) {
  send(gamepad_state_packet(0, 1, 0));
  send(gamepad_state_packet(1, 3, 0));
  calls_now();
  input::reset(session);
  run_for(1s);
  // Discards what input::reset caused, so the list below holds only the calls made by destroying
  // the state.
  take_platform_calls();
  session.reset();
  auto calls = calls_now();
  EXPECT_EQ((calls_t {"client_input_destroyed", state_call(0, 0), "detach_gamepad 0", state_call(1, 0), "detach_gamepad 1"}), calls);
  EXPECT_EQ(0, input::pad_id_mask);
  // The base TearDown passes the session to input::reset, so it gets a live one again.
  session = input::alloc(mail);
}

TEST_F(gamepad_handling, nothing_happens_while_the_controller_switch_is_off) {
  config::input.controller = false;
  send(arrival_packet(0, 2));
  send(gamepad_state_packet(0, 1, 0));
  EXPECT_TRUE(calls_now().empty());
}

// Trace of the first case: back goes out at 0 ms, and at 1000 ms the timer sends back up and guide
// (0x0400) down. Guide goes up at 1100 ms, and the client's own release follows at 1500 ms. The
// second press lasts from 1600 to 2000 ms, too short for a guide press. With timeout 0 the same
// sequence starts at once, still after the back state itself.
TEST_F(gamepad_guide, back_button_timeout_table) {
  struct step_t {
    std::chrono::milliseconds at;
    std::uint16_t client_buttons;  ///< 0xFFFF: no packet, only time passes
  };
  struct case_t {
    const char *name;
    int timeout_ms;
    std::vector<step_t> steps;
    calls_t expected;
  };
  const case_t cases[] = {
    {"1000: held 1.5 s becomes guide",
     1000,
     {{0ms, back}, {1500ms, 0}, {1600ms, back}, {2000ms, 0}},
     {state_call(0, back), state_call(0, 0), state_call(0, 0x0400), state_call(0, 0), state_call(0, 0), state_call(0, back), state_call(0, 0)}},
    {"1000: released early cancels",
     1000,
     {{0ms, back}, {500ms, 0}, {2000ms, 0xFFFF}},
     {state_call(0, back), state_call(0, 0)}},
    {"-1: back passes unchanged",
     -1,
     {{0ms, back}, {3000ms, 0}},
     {state_call(0, back), state_call(0, 0)}},
    {"0: every back press is a guide press",
     0,
     {{0ms, back}, {50ms, 0xFFFF}, {200ms, 0}},
     {state_call(0, back), state_call(0, 0), state_call(0, 0x0400), state_call(0, 0), state_call(0, 0)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    config::input.back_button_timeout = std::chrono::milliseconds {c.timeout_ms};
    // Attaches the gamepad before the steps start, so the attach call stays out of the expected
    // list.
    send(gamepad_state_packet(0, 1, 0));
    calls_now();
    const auto start = clock.now();
    for (const auto &step : c.steps) {
      // Runs the timers that fall due on the way to the step, so their calls are recorded before
      // the step's own packet.
      run_tasks_until(task_pool, clock, start + step.at);
      if (step.client_buttons != 0xFFFF) {
        send(gamepad_state_packet(0, 1, step.client_buttons));
        run_ready_tasks(task_pool);
      }
    }
    // Gives a timer that should have been cancelled time to show itself: in the first case the
    // press at 1600 ms would fire at 2600 ms, and this runs to 3000 ms.
    run_for(1s);
    auto calls = take_platform_calls();
    EXPECT_EQ(c.expected, calls);
    // Detaches the gamepad, so the next case starts with a newly attached one.
    send(gamepad_state_packet(0, 0, 0));
    run_for(1s);
    take_platform_calls();
  }
}

TEST_F(gamepad_guide, guide_press_lasts_100_ms_on_the_manual_clock_without_holding_the_worker) {
  config::input.back_button_timeout = 1000ms;
  send(gamepad_state_packet(0, 1, 0));
  send(gamepad_state_packet(0, 1, back));
  calls_now();
  run_for(1000ms);
  EXPECT_EQ((calls_t {state_call(0, 0), state_call(0, 0x0400)}), take_platform_calls());
  run_for(99ms);
  // At 1099 ms the client still holds back, yet the state carries only the guide bit, along with
  // the changed field 7. When the press ends at 1100 ms the buttons go to 0 and back is not
  // pressed again, while the 7 is kept.
  send(gamepad_state_packet(0, 1, back, 0, 7));
  EXPECT_EQ((calls_t {"update_gamepad_state 0 00000400 0 0 7 0 0 0"}), calls_now()) << "other input runs during the press, which stays held";
  run_for(1ms);
  EXPECT_EQ((calls_t {"update_gamepad_state 0 00000000 0 0 7 0 0 0"}), take_platform_calls());
}

// With a 1000 ms timeout the guide press spans 1000 to 1100 ms, so 500 ms falls before it and 1050
// ms inside it.
TEST_F(gamepad_guide, a_released_gamepad_gets_no_stale_guide) {
  struct case_t {
    const char *name;
    std::chrono::milliseconds released_at;
  };
  const case_t cases[] = {
    {"released while the guide timer is pending", 500ms},
    {"released during the guide press", 1050ms},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    config::input.back_button_timeout = 1000ms;
    send(gamepad_state_packet(0, 1, back));
    calls_now();
    run_for(c.released_at);
    send(gamepad_state_packet(0, 0, 0));
    // Attaches again before the clock moves, so a leftover timer would find a live gamepad in the
    // same slot.
    send(gamepad_state_packet(0, 1, 0));
    run_ready_tasks(task_pool);
    take_platform_calls();
    run_for(2s);
    EXPECT_TRUE(take_platform_calls().empty()) << "the re-attached gamepad gets nothing from the old timer";
    send(gamepad_state_packet(0, 0, 0));
    run_for(1s);
    take_platform_calls();
  }
}
