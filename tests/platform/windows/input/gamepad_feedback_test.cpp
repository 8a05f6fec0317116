/**
 * @file tests/platform/windows/input/gamepad_feedback_test.cpp
 * @brief Rumble and light-bar notifications fired on the bus model's own
 *        thread reach the session's feedback queue through the task pool.
 */
#include <gtest/gtest.h>

#include "tests/platform/windows/input/gamepad_fixture.h"
#include "tests/support/log_capture.h"

using namespace test_support;

namespace {
  using gamepad_feedback = gamepad_platform_test;

  // A flat form of a feedback message. Rumble and light-bar messages carry different data, and
  // this lets one vector comparison cover type, id, values and order.
  struct expected_t {
    std::uint32_t type;
    std::uint16_t id;
    std::uint16_t first;  ///< low-frequency motor, or red | green << 8
    std::uint16_t second;  ///< high-frequency motor, or blue
  };

  expected_t summary(const platf::gamepad_feedback_msg_t &message) {
    if (message.type == platf::feedback_rgb_led) {
      // Red goes in the low byte and green in the high one, so red 0xAB and green 0x0C give
      // 0x0CAB. The cast is needed because the shift and the or work on int.
      return {message.type, message.id, static_cast<std::uint16_t>(message.data.rgb_led.r | message.data.rgb_led.g << 8), message.data.rgb_led.b};
    }
    return {message.type, message.id, message.data.rumble.lowfreq, message.data.rumble.highfreq};
  }

  bool operator==(const expected_t &a, const expected_t &b) {
    return a.type == b.type && a.id == b.id && a.first == b.first && a.second == b.second;
  }

  // Lets a failed vector comparison print the fields as numbers.
  std::ostream &operator<<(std::ostream &out, const expected_t &e) {
    return out << '{' << e.type << ", " << e.id << ", " << e.first << ", " << e.second << '}';
  }

  std::vector<expected_t> summaries(const std::vector<platf::gamepad_feedback_msg_t> &messages) {
    std::vector<expected_t> result;
    for (const auto &message : messages) {
      result.push_back(summary(message));
    }
    return result;
  }
}  // namespace

TEST_F(gamepad_feedback, xbox_360_rumble_from_the_library_thread_is_queued_once_per_change) {
  ASSERT_EQ(0, attach(0, 5, {1, 0, 0}));
  // The serial names the controller in each notification and is taken while the pad is known to be
  // the newest one.
  const int serial = last_target().serial;
  log_capture_t log;
  ASSERT_TRUE(winsim::input::vigem_notify_x360(serial, 0x12, 0x34, 1));
  EXPECT_TRUE(take_feedback().empty()) << "the callback only queues a task";
  run_ready_tasks(task_pool);
  // Each 8-bit motor value becomes the high byte of a 16-bit one: 0x12 gives 0x1200 and 0x34 gives
  // 0x3400. The log line below shows the same bytes in decimal, 18 and 52.
  EXPECT_EQ((std::vector<expected_t> {{0, 5, 0x1200, 0x3400}}), summaries(take_feedback()));
  EXPECT_TRUE(log.contains("Debug: largeMotor: 18\nsmallMotor: 52")) << log.text();

  ASSERT_TRUE(winsim::input::vigem_notify_x360(serial, 0x12, 0x34, 1));
  run_ready_tasks(task_pool);
  EXPECT_TRUE(take_feedback().empty()) << "a repeat queues nothing";

  // One motor changes, yet the message carries both values, so the unchanged 0x1200 is sent again.
  ASSERT_TRUE(winsim::input::vigem_notify_x360(serial, 0x12, 0x00, 1));
  run_ready_tasks(task_pool);
  EXPECT_EQ((std::vector<expected_t> {{0, 5, 0x1200, 0}}), summaries(take_feedback()));
}

TEST_F(gamepad_feedback, dualshock_4_rumble_and_light_bar) {
  ASSERT_EQ(0, attach(1, 2, {2, 0x38, 0}));
  // Empties the queue, so that the comparisons below see just the messages caused by the
  // notifications.
  take_feedback();
  const int serial = last_target().serial;
  log_capture_t log;
  ASSERT_TRUE(winsim::input::vigem_notify_ds4(serial, 0xFF, 0x01, 0xAB, 0x0C, 0x00));
  run_ready_tasks(task_pool);
  // One notification carries both motors and colour and becomes two messages, rumble before light
  // bar. In the second notification the motors repeat, so a light-bar message comes alone.
  EXPECT_EQ((std::vector<expected_t> {{0, 2, 0xFF00, 0x0100}, {3, 2, 0x0CAB, 0x00}}), summaries(take_feedback()));
  EXPECT_TRUE(log.contains("LED: AB 0C 00")) << log.text();

  ASSERT_TRUE(winsim::input::vigem_notify_ds4(serial, 0xFF, 0x01, 0xAB, 0x0C, 0x01));
  run_ready_tasks(task_pool);
  EXPECT_EQ((std::vector<expected_t> {{3, 2, 0x0CAB, 0x01}}), summaries(take_feedback())) << "only the light bar changed";
}

TEST_F(gamepad_feedback, a_full_queue_is_emptied_before_the_next_message) {
  ASSERT_EQ(0, attach(0, 0, {1, 0, 0}));
  const int serial = last_target().serial;
  // Every step changes the motor value, so each one queues a message, and none is taken out. The
  // 33rd meets a full queue, which is emptied first, leaving that message alone with 33 << 8, or
  // 8448.
  for (int step = 1; step <= 33; ++step) {
    ASSERT_TRUE(winsim::input::vigem_notify_x360(serial, static_cast<std::uint8_t>(step), 0, 0));
    run_ready_tasks(task_pool);
  }
  EXPECT_EQ((std::vector<expected_t> {{0, 0, 33 << 8, 0}}), summaries(take_feedback()));
}

TEST_F(gamepad_feedback, notifications_after_detach_touch_no_slot) {
  ASSERT_EQ(0, attach(0, 0, {1, 0, 0}));
  const int serial = last_target().serial;
  // The notification leaves a task waiting, and the pad is detached before the pool runs. The task
  // then finds no controller in the slot and must queue nothing.
  ASSERT_TRUE(winsim::input::vigem_notify_x360(serial, 1, 1, 0));
  platf::detach_gamepad(input.get(), 0);
  run_ready_tasks(task_pool);
  EXPECT_TRUE(take_feedback().empty());
  EXPECT_FALSE(winsim::input::vigem_notify_x360(serial, 1, 1, 0)) << "the controller is gone";
}
