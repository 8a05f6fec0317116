/**
 * @file tests/input/input_worker_test.cpp
 * @brief Packets appended from a control-stream thread while the task-pool
 *        worker processes them, and the session-end reset, with the real
 *        worker (run under ThreadSanitizer too).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/input/input.h"
#include "tests/input/packet_builders.h"
#include "tests/input/platform_recorder.h"

using namespace test_support;

TEST(input_worker, appends_race_with_processing_and_reset_runs_on_the_worker) {
  const auto saved_settings = config::input;
  config::input.key_repeat_delay = std::chrono::milliseconds {0};
  task_pool.start(1);
  auto guard = input::init();
  auto session = input::alloc(std::make_shared<safe::mail_raw_t>());

  // Fewer packets than the queue bound, so none is dropped however the worker lags.
  constexpr int key_presses = 300;
  std::thread control_stream {[&] {
    for (int press = 0; press < key_presses; ++press) {
      input::passthrough(session, key_packet(true, 'A'));
      input::passthrough(session, key_packet(false, 'A'));
      input::passthrough(session, rel_move_packet(1, 0));
    }
    input::passthrough(session, key_packet(true, 'B'));
  }};
  control_stream.join();
  input::reset(session);
  // Tasks run in order on the one worker: this one runs after the reset.
  task_pool.push([] {}).wait();

  const auto calls = take_platform_calls();
  const auto count = [&](const std::string &call) {
    return std::count(calls.begin(), calls.end(), call);
  };
  EXPECT_EQ(key_presses, count("key_event 41 down 00"));
  EXPECT_EQ(key_presses, count("key_event 41 up 00"));
  EXPECT_EQ(1, count("key_event 42 down 00"));
  EXPECT_EQ(1, count("key_event 42 up 00"));
  // The release comes last among the key events (the pointer nudge, 100 ms
  // after alloc on the real clock, may land anywhere).
  const auto last_key = std::find_if(calls.rbegin(), calls.rend(), [](const std::string &call) {
    return call.starts_with("key_event");
  });
  ASSERT_NE(last_key, calls.rend());
  EXPECT_EQ("key_event 42 up 00", *last_key);

  session.reset();
  task_pool.stop();
  task_pool.join();
  guard.reset();
  take_platform_calls();
  config::input = saved_settings;
}
