/**
 * @file tests/platform/windows/session/session_monitor_end_session_test.cpp
 * @brief The end of the Windows session seen by the session monitor: the
 *        handler runs on the monitor's thread and, like the host's exit
 *        request, never returns, so the stop gives up on the thread after its
 *        one-second wait.
 */
#include "src/platform/windows/session/session_monitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <winsim/messages.h>

#include "tests/support/log_capture.h"

namespace {
  using namespace std::chrono_literals;

  std::mutex mutex;
  std::condition_variable session_ended;
  std::thread::id handler_thread;

  /** Records its thread, then never returns, as the host's exit request does. */
  void end_session_for_good() {
    {
      std::lock_guard lock {mutex};
      handler_thread = std::this_thread::get_id();
      session_ended.notify_all();
    }
    // Not a settle: this stands for the exit request's endless sleep. The
    // stop's own one-second wait is real time, hence the slow label.
    for (;;) {
      std::this_thread::sleep_for(1s);
    }
  }

  TEST(session_monitor_end_session, runs_the_handler_on_the_monitor_thread_and_is_detached_at_stop) {
    test_support::log_capture_t log;

    session_monitor_t monitor;
    start_session_monitor(monitor, end_session_for_good);
    ASSERT_EQ(monitor.window_future.wait_for(5s), std::future_status::ready);
    const auto monitor_thread = monitor.thread.get_id();

    testing::internal::CaptureStdout();
    // The session does not end after all: the host goes all the same.
    ASSERT_EQ(winsim::messages::end_session(false), 1u);
    {
      std::unique_lock lock {mutex};
      ASSERT_TRUE(session_ended.wait_for(lock, 5s, [&] {
        return handler_thread != std::thread::id {};
      }));
      EXPECT_EQ(handler_thread, monitor_thread);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received WM_ENDSESSION\n");

    const auto stop_started = std::chrono::steady_clock::now();
    stop_session_monitor(monitor);
    EXPECT_GE(std::chrono::steady_clock::now() - stop_started, 1s);
    EXPECT_FALSE(monitor.thread.joinable());
    EXPECT_TRUE(log.contains("Warning: session_monitor_join_thread_future reached timeout\n"));
    EXPECT_FALSE(log.contains("session_monitor_hwnd_future"));
  }
}  // namespace
