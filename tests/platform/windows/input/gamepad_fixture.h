/**
 * @file tests/platform/windows/input/gamepad_fixture.h
 * @brief A platform input object over the substitute's ViGEmBus, with the
 *        process-wide task pool run without a worker on a manual clock and
 *        a session's feedback queue.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <winsim/core.h>
#include <winsim/input.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/platform/windows/input/input_state.h"
#include "tests/support/pool_stepper.h"

namespace test_support {
  using bytes_t = std::vector<std::uint8_t>;

  // Base for the gamepad tests. Tasks run on the test's own thread when a test asks for it, so a
  // test can look at the state before and after a queued task.
  class gamepad_platform_test: public ::testing::Test {
  protected:
    void SetUp() override {
      // Saved first, so a test may change the input settings freely and TearDown can put them
      // back.
      saved_settings = config::input;
      // The pool gets the manual clock before the input object exists, so no task of that object
      // is timed by the real one.
      ASSERT_TRUE(task_pool.set_time_source(clock.source()));
      input = platf::create_input();
      mail = std::make_shared<safe::mail_raw_t>();
      feedback = mail->queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
    }

    void TearDown() override {
      // Goes through every slot, used or not, so a test need not detach its own pads. Tasks still
      // waiting then run while the input object is alive, and only after that is it released.
      for (int index = 0; index < platf::gamepad_slot_count; ++index) {
        platf::detach_gamepad(input.get(), index);
      }
      run_ready_tasks(task_pool);
      input.reset();
      config::input = saved_settings;
      winsim::reset_all();
      // The pool outlives the fixture, whose clock is a member, so it must stop using that clock
      // before the fixture is destroyed.
      task_pool.set_time_source(&host_clock::now);
    }

    // Passes on the platform's result, which is 0 on success. The feedback queue goes along, so
    // the pad's notifications end up in take_feedback.
    int attach(int global_index, std::uint8_t client_index, platf::pad_arrival_t arrival = {}) {
      return platf::attach_gamepad(input.get(), {global_index, client_index}, arrival, feedback);
    }

    /** The newest live controller of the bus. */
    winsim::input::vigem_target_t last_target() {
      auto targets = winsim::input::vigem_targets();
      // EXPECT is used because ASSERT cannot return from a function with a result. The empty
      // target returned below keeps back() from being called on an empty list.
      EXPECT_FALSE(targets.empty());
      return targets.empty() ? winsim::input::vigem_target_t {} : targets.back();
    }

    bytes_t last_report() {
      auto target = last_target();
      return target.reports.empty() ? bytes_t {} : target.reports.back();
    }

    // Takes out what is waiting, oldest first, and leaves the queue empty, so a second call
    // returns just what came in between.
    std::vector<platf::gamepad_feedback_msg_t> take_feedback() {
      std::vector<platf::gamepad_feedback_msg_t> messages;
      while (feedback->ready()) {
        messages.push_back(*feedback->pop());
      }
      return messages;
    }

    void run_for(std::chrono::nanoseconds step) {
      run_tasks_for(task_pool, clock, step);
    }

    manual_clock_t clock;
    config::input_t saved_settings;
    platf::input_t input;
    safe::mail_t mail;
    platf::feedback_queue_t feedback;
  };

  inline bytes_t bytes_of(const DS4_REPORT_EX &report) {
    return {report.ReportBuffer, report.ReportBuffer + sizeof(report.ReportBuffer)};
  }

  // Copies the bytes because the offset need not be aligned for a 16-bit read. The bounds are not
  // checked: offset + 2 must lie within the report.
  inline std::int16_t short_at(const bytes_t &report, std::size_t offset) {
    std::int16_t value;
    std::memcpy(&value, report.data() + offset, sizeof(value));
    return value;
  }
}  // namespace test_support
