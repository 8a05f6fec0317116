/**
 * @file tests/winsim/console_test.cpp
 * @brief Console control handlers and the delivery of console events.
 */
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>
#include <wincon.h>
#include <winsim/core.h>
#include <winsim/console.h>

namespace {
  using namespace std::chrono_literals;

  // Handlers run on a thread other than the test's, so the log and the thread id are written and
  // read under this mutex. Each handler adds its own letter, so the string shows who ran and in
  // what order.
  std::mutex calls_mutex;
  std::string calls;
  std::thread::id handler_thread;

  void record(char name) {
    std::lock_guard lock {calls_mutex};
    calls += name;
    handler_thread = std::this_thread::get_id();
  }

  BOOL WINAPI declines(DWORD) {
    record('d');
    return FALSE;
  }

  BOOL WINAPI takes_close(DWORD event) {
    record('t');
    return event == CTRL_CLOSE_EVENT;
  }

  class console_test: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      std::lock_guard lock {calls_mutex};
      calls.clear();
    }

    void TearDown() override {
      winsim::reset_all();
    }

    // Returns a copy made under the lock. The caller must not hold calls_mutex, which is not
    // recursive.
    static std::string recorded() {
      std::lock_guard lock {calls_mutex};
      return calls;
    }
  };

  TEST_F(console_test, handlers_run_latest_first_on_another_thread_until_one_takes_the_event) {
    ASSERT_TRUE(SetConsoleCtrlHandler(takes_close, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(declines, TRUE));
    auto delivered = winsim::console::raise_ctrl_event(CTRL_CLOSE_EVENT);
    // The bounded wait turns a delivery that never ends into a failure instead of a hang in get().
    ASSERT_EQ(delivered.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(delivered.get());
    // declines was registered last, so it runs first and passes the event on to takes_close.
    EXPECT_EQ(recorded(), "dt");
    std::lock_guard lock {calls_mutex};
    EXPECT_NE(handler_thread, std::this_thread::get_id());
  }

  TEST_F(console_test, removal_drops_the_latest_registration_only) {
    ASSERT_TRUE(SetConsoleCtrlHandler(takes_close, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(declines, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(declines, TRUE));
    // Of takes_close, declines, declines, one removal leaves one of each: "dt" rather than "ddt"
    // or "t".
    ASSERT_TRUE(SetConsoleCtrlHandler(declines, FALSE));
    EXPECT_TRUE(winsim::console::raise_ctrl_event(CTRL_CLOSE_EVENT).get());
    EXPECT_EQ(recorded(), "dt");

    ASSERT_TRUE(SetConsoleCtrlHandler(declines, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(declines, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }

  TEST_F(console_test, ignored_ctrl_c_reaches_nobody) {
    ASSERT_TRUE(SetConsoleCtrlHandler(declines, TRUE));
    // A null handler with TRUE makes the process ignore Ctrl+C, so not even the registered handler
    // is called.
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    EXPECT_FALSE(winsim::console::raise_ctrl_event(CTRL_C_EVENT).get());
    EXPECT_EQ(recorded(), "");
  }

  using console_death_test = console_test;

  TEST_F(console_death_test, an_event_nobody_takes_gets_the_default_handling) {
    // The child process runs the test binary afresh instead of going on from a fork, which matters
    // because events are delivered on other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The low byte of STATUS_CONTROL_C_EXIT: Linux keeps no more of an exit code.
    EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(declines, TRUE);
        winsim::console::raise_ctrl_event(CTRL_CLOSE_EVENT).wait();
      },
      testing::ExitedWithCode(winsim::console::status_control_c_exit & 0xFF), "");
    // Ctrl+C ends the child by signal, not by exit code. The sleep keeps the statement from
    // finishing before the signal arrives.
    EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(declines, TRUE);
        winsim::console::raise_ctrl_event(CTRL_C_EVENT).wait();
        std::this_thread::sleep_for(10s);
      },
      testing::KilledBySignal(SIGINT), "");
  }
}  // namespace
