/**
 * @file tests/startup/session_monitor_end_session_test.cpp
 * @brief The end of the Windows session seen by the session monitor: an exit
 *        request from the monitor's thread, which then never ends, so the
 *        stop gives up on it after its one-second wait.
 */
#include "src/startup/session_monitor.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <winsim/messages.h>

#include "src/startup/entry_handler.h"
#include "src/platform/signals.h"
#include "tests/support/log_capture.h"

namespace {
  using namespace std::chrono_literals;

  TEST(session_monitor_end_session, requests_the_exit_and_is_detached_at_stop) {
    std::mutex mutex;
    std::condition_variable interrupted;
    std::thread::id interrupt_thread;
    add_signal_handler(SIGINT, [&] {
      std::lock_guard lock {mutex};
      interrupt_thread = std::this_thread::get_id();
      interrupted.notify_all();
    });
    platf::route_signal(SIGINT, on_signal);
    run_state::exit_code = 0;
    test_support::log_capture_t log;

    session_monitor_t monitor;
    start_session_monitor(monitor);
    ASSERT_EQ(monitor.window_future.wait_for(5s), std::future_status::ready);
    const auto monitor_thread = monitor.thread.get_id();

    testing::internal::CaptureStdout();
    // The session does not end after all: the host goes all the same.
    ASSERT_EQ(winsim::messages::end_session(false), 1u);
    {
      std::unique_lock lock {mutex};
      ASSERT_TRUE(interrupted.wait_for(lock, 5s, [&] {
        return interrupt_thread != std::thread::id {};
      }));
      EXPECT_EQ(interrupt_thread, monitor_thread);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received WM_ENDSESSION\n");
    EXPECT_EQ(run_state::exit_code, 0);

    const auto stop_started = std::chrono::steady_clock::now();
    stop_session_monitor(monitor);
    const auto stop_took = std::chrono::steady_clock::now() - stop_started;
    EXPECT_GE(stop_took, 1s);
    EXPECT_LT(stop_took, 3s);
    EXPECT_FALSE(monitor.thread.joinable());
    EXPECT_TRUE(log.contains("Warning: session_monitor_join_thread_future reached timeout\n"));
    EXPECT_FALSE(log.contains("session_monitor_hwnd_future"));
    clear_signal_handlers();
  }
}  // namespace
