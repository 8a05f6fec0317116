/**
 * @file tests/platform/windows/system/console_test.cpp
 * @brief The console's close event reaches the host's handler; every other
 *        event goes on to the handlers before it.
 */
#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include <windows.h>
#include <wincon.h>
#include <winsim/console.h>
#include <winsim/core.h>

#include "src/platform/signals.h"

namespace {
  using namespace std::chrono_literals;

  std::atomic<int> close_calls {0};
  std::atomic<int> passed_on {0};

  void count_close() {
    ++close_calls;
  }

  /** Registered before the host's handler, so it sees what the host's passes on. */
  BOOL WINAPI catch_what_is_passed_on(DWORD) {
    ++passed_on;
    return TRUE;
  }

  class console_close_test: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      close_calls = 0;
      passed_on = 0;
      ASSERT_TRUE(SetConsoleCtrlHandler(catch_what_is_passed_on, TRUE));
      ASSERT_TRUE(platf::route_console_close(count_close));
    }

    void TearDown() override {
      winsim::reset_all();
    }

    /** Delivers the event and says whether a handler took it. */
    static bool deliver(DWORD event) {
      auto delivery = winsim::console::raise_ctrl_event(event);
      EXPECT_EQ(delivery.wait_for(5s), std::future_status::ready);
      return delivery.get();
    }
  };

  TEST_F(console_close_test, the_close_event_runs_the_handler_and_stops_there) {
    EXPECT_TRUE(deliver(CTRL_CLOSE_EVENT));
    EXPECT_EQ(close_calls, 1);
    EXPECT_EQ(passed_on, 0);
  }

  TEST_F(console_close_test, every_other_event_is_passed_on) {
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
      SCOPED_TRACE(event);
      EXPECT_TRUE(deliver(event));
    }
    EXPECT_EQ(close_calls, 0);
    EXPECT_EQ(passed_on, 4);
  }
}  // namespace
