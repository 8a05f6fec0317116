/**
 * @file tests/input/input_fixture.h
 * @brief A session's input state on the process-wide task pool, run without
 *        a worker on a manual clock, with the platform calls recorded.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/input/input.h"
#include "tests/input/packet_builders.h"
#include "tests/input/platform_recorder.h"
#include "tests/support/pool_stepper.h"

namespace test_support {
  class input_session_test: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_settings = config::input;
      ASSERT_TRUE(task_pool.set_time_source(clock.source()));
      guard = input::init();
      mail = std::make_shared<safe::mail_raw_t>();
      session = input::alloc(mail);
      // The nudge of a new session, out of the way of each test's own calls.
      run_for(std::chrono::milliseconds {100});
      take_platform_calls();
    }

    void TearDown() override {
      input::reset(session);
      run_for(std::chrono::seconds {1});
      session.reset();
      run_for(std::chrono::seconds {1});
      take_platform_calls();
      guard.reset();
      config::input = saved_settings;
      video::show_cursor = true;
      task_pool.set_time_source(&host_clock::now);
    }

    void send(packet_t packet) {
      input::passthrough(session, std::move(packet));
    }

    void run_for(std::chrono::nanoseconds step) {
      run_tasks_for(task_pool, clock, step);
    }

    /** Runs what is due now and returns the platform calls it made. */
    std::vector<std::string> calls_now() {
      run_ready_tasks(task_pool);
      return take_platform_calls();
    }

    std::size_t queued_packets() {
      std::lock_guard lock {session->pending_lock};
      return session->pending_packets.size();
    }

    manual_clock_t clock;
    config::input_t saved_settings;
    std::unique_ptr<input::deinit_t> guard;
    safe::mail_t mail;
    std::shared_ptr<input::input_t> session;
  };
}  // namespace test_support
