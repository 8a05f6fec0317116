/**
 * @file tests/platform/windows/session/session_monitor_test.cpp
 * @brief The session monitor's window, its stop, and the failures of its
 *        set-up.
 */
#include "src/platform/windows/session/session_monitor.h"

#include <chrono>

#include <gtest/gtest.h>
#include <pthread.h>

#include <winsim/core.h>
#include <winsim/messages.h>

#include "tests/support/log_capture.h"

namespace {
  using namespace std::chrono_literals;

  // The window list and scripted failures belong to the whole process, so they are cleared before
  // and after each test.
  class session_monitor_test: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
    }

    /** The monitor's window, once the monitor has delivered its handle. */
    static std::vector<winsim::messages::window_info_t> monitor_windows() {
      std::vector<winsim::messages::window_info_t> found;
      for (auto &window : winsim::messages::windows()) {
        if (window.class_name == "LumivaneSessionMonitorClass") {
          found.push_back(window);
        }
      }
      return found;
    }

    // Declared before the monitor and so destroyed after it, which keeps the capture alive for as
    // long as the monitor object exists.
    test_support::log_capture_t log;
    session_monitor_t monitor;
  };

  TEST_F(session_monitor_test, runs_a_hidden_window_until_stopped) {
    start_session_monitor(monitor, nullptr);
    ASSERT_TRUE(monitor.started);
    // The window is created on the monitor's thread, so listing windows before this future is
    // ready would race with its creation.
    ASSERT_EQ(monitor.window_future.wait_for(5s), std::future_status::ready);

    auto windows = monitor_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "Lumivane Session Monitor Window");
    EXPECT_EQ(windows[0].style, 0u);
    EXPECT_EQ(windows[0].ex_style, 0u);
    EXPECT_FALSE(windows[0].visible);
    EXPECT_NE(windows[0].thread_id, GetCurrentThreadId());
    // Linux thread names hold 15 characters and a terminator, and "session_monitor" is exactly 15.
    // The name must be read before the stop, because a joined thread has no usable handle.
    char thread_name[16] {};
    pthread_getname_np(monitor.thread.native_handle(), thread_name, sizeof(thread_name));
    EXPECT_STREQ(thread_name, "session_monitor");

    // A stop that waited out either of its waits would log it.
    stop_session_monitor(monitor);
    EXPECT_FALSE(monitor.thread.joinable());
    EXPECT_TRUE(monitor_windows().empty());
    EXPECT_FALSE(log.contains("reached timeout"));
  }

  TEST_F(session_monitor_test, a_failed_set_up_delivers_no_window_and_stops_without_waiting) {
    struct case_t {
      const char *name;
      const char *failing;
      const char *error_line;
    };

    const case_t cases[] = {
      {"class", "RegisterClassA", "Error: Failed to register session monitor window class\n"},
      {"window", "CreateWindowExA", "Error: Failed to create session monitor window\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Clears what the previous case left in the simulation, so each case meets only its own
      // failure.
      winsim::reset_all();
      winsim::fail_next(c.failing, ERROR_NOT_ENOUGH_MEMORY);
      session_monitor_t failed;
      start_session_monitor(failed, nullptr);
      // Waits for the thread to finish its failed set-up first. The stop then finds it already
      // ended and has no reason to run into a timeout.
      failed.thread_end_future.wait();

      stop_session_monitor(failed);
      EXPECT_FALSE(failed.thread.joinable());
      EXPECT_TRUE(log.contains(c.error_line));
      // The log is shared by both cases, so this covers every stop made so far.
      EXPECT_FALSE(log.contains("reached timeout"));
    }
  }
}  // namespace
