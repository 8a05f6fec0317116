/**
 * @file tests/display_library/retry_scheduler_test.cpp
 * @brief The retry scheduler's validation, execution modes, cancellation and
 *        exceptions, on short real durations; its due times on a clock the
 *        test moves.
 */
#include "display_library/retry_scheduler.h"
#include "tests/support/display_log_capture.h"
#include "tests/support/manual_scheduler_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {
  using namespace display_device;
  using namespace std::chrono_literals;
  using Execution = SchedulerOptions::Execution;

  // The object the scheduler manages in these tests. The worker may write it at any time, so tests
  // read it back through execute. The thread id tells a call made in the test's thread from one
  // made by the worker.
  struct Counter {
    int calls {0};
    std::thread::id last_thread;
  };

  using Scheduler = RetryScheduler<Counter>;

  /** Waits, on the scheduler's own lock, until the managed counter reaches a value. */
  bool waitForCalls(Scheduler &scheduler, int calls) {
    // Gives up after 5000 polls with 1 ms sleeps, so a count that is never reached costs at least
    // five seconds and returns false instead of hanging. The comparison is >= because the worker
    // may pass the number between two polls.
    for (int attempt = 0; attempt < 5000; ++attempt) {
      if (scheduler.execute([](Counter &counter, SchedulerStopToken &) { return counter.calls; }) >= calls) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  int callsOf(Scheduler &scheduler) {
    return scheduler.execute([](Counter &counter, SchedulerStopToken &) { return counter.calls; });
  }

  // Never asks for a stop, so work scheduled with it repeats until something else ends it.
  void count(Counter &counter, SchedulerStopToken &) {
    ++counter.calls;
    counter.last_thread = std::this_thread::get_id();
  }

  /** Counts and stops at the given number of calls. */
  auto countUntil(int last_call) {
    // The limit is captured by value, as the callback outlives this function. It is compared with
    // the counter's total, which carries over from one schedule to the next.
    return [last_call](Counter &counter, SchedulerStopToken &token) {
      count(counter, token);
      if (counter.calls == last_call) {
        token.requestStop();
      }
    };
  }
}  // namespace

TEST(RetrySchedulerValidation, RefusesInOrderAndKeepsTheScheduledWork) {
  Scheduler scheduler {std::make_unique<Counter>()};
  scheduler.schedule(count, {{1ms}, Execution::scheduled});
  // The pair 5000ms, 0ms shows that a bad duration is found behind a good first one, and that it
  // is refused without sleeping the five seconds first.
  const std::vector<std::pair<SchedulerOptions, std::string>> cases {
    {{{}, Execution::immediate}, "At least 1 sleep duration must be specified in RetryScheduler::schedule!"},
    {{{5000ms, 0ms}, Execution::immediate}, "All of the durations specified in RetryScheduler::schedule must be larger than a 0!"},
    {{{-1ms}, Execution::immediate}, "All of the durations specified in RetryScheduler::schedule must be larger than a 0!"},
  };
  // Both the callback and the durations are missing here; the message about the callback shows
  // that it is checked first.
  try {
    scheduler.schedule(nullptr, {});
    FAIL();
  } catch (const std::logic_error &error) {
    EXPECT_STREQ(error.what(), "Empty callback function provided in RetryScheduler::schedule!");
  }
  for (const auto &[options, text] : cases) {
    try {
      scheduler.schedule(count, options);
      FAIL() << text;
    } catch (const std::logic_error &error) {
      EXPECT_EQ(error.what(), text);
    }
  }
  // The refused schedules throw, so the calls counted here come from the work scheduled at the
  // start.
  EXPECT_TRUE(waitForCalls(scheduler, 3));
}

TEST(RetrySchedulerModes, ImmediateStopRunsOnceInTheCallingThreadAndDropsOlderWork) {
  Scheduler scheduler {std::make_unique<Counter>()};
  scheduler.schedule([](Counter &, SchedulerStopToken &) {}, {{1ms}, Execution::scheduled});
  scheduler.schedule(countUntil(1), {{1ms}, Execution::immediate});
  EXPECT_EQ(scheduler.execute([](Counter &counter, SchedulerStopToken &) { return counter.last_thread; }), std::this_thread::get_id());
  // Twenty times the retry duration, so a retry that survived the stop would show as a count above
  // 1.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callsOf(scheduler), 1);
}

TEST(RetrySchedulerModes, ScheduledWorkRunsInTheWorkerUntilItStops) {
  Scheduler scheduler {std::make_unique<Counter>()};
  // Whether the worker has run yet when schedule returns depends on the
  // machine's load; that it runs the work, not the caller, is checked below.
  scheduler.schedule(countUntil(4), {{1ms, 2ms, 3ms}, Execution::scheduled});
  // Four calls over three durations: the fourth waits the last one, 3 ms, again.
  ASSERT_TRUE(waitForCalls(scheduler, 4));
  EXPECT_NE(scheduler.execute([](Counter &counter, SchedulerStopToken &) { return counter.last_thread; }), std::this_thread::get_id());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callsOf(scheduler), 4);
}

TEST(RetrySchedulerModes, SleepThenImmediateCallsFirstInTheCallingThread) {
  Scheduler scheduler {std::make_unique<Counter>()};
  scheduler.schedule(countUntil(3), {{2ms, 1ms}, Execution::sleep_then_immediate});
  // Count and thread are read in one execute, so both belong to the same call. One call does not
  // meet the limit of 3, so two more must follow as retries.
  EXPECT_EQ(scheduler.execute([](Counter &counter, SchedulerStopToken &) { return std::pair {counter.calls, counter.last_thread}; }), std::pair(1, std::this_thread::get_id()));
  EXPECT_TRUE(waitForCalls(scheduler, 3));
}

TEST(RetrySchedulerFailures, ExceptionsStopTheWorkAndAreLogged) {
  // Declared before the scheduler and so destroyed after it, which keeps the capture in place for
  // as long as the worker can log.
  test_support::DisplayLogCapture log;
  Scheduler scheduler {std::make_unique<Counter>()};
  scheduler.schedule([](Counter &, SchedulerStopToken &) { throw std::runtime_error {"first"}; }, {{1ms}, Execution::immediate});
  scheduler.schedule(
    [](Counter &counter, SchedulerStopToken &) {
      // The first call, made inside schedule, only raises the count to 1; the retry raises it to 2
      // and throws in the worker. The throw is at exactly 2, so work that wrongly went on would
      // push the count to 3.
      if (++counter.calls == 2) {
        throw std::runtime_error {"second"};
      }
    },
    {{1ms}, Execution::immediate}
  );
  ASSERT_TRUE(waitForCalls(scheduler, 2));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callsOf(scheduler), 2);
  // The two texts differ by where the exception was caught: in schedule itself, or in the worker
  // thread.
  EXPECT_EQ(log.messagesFrom(test_support::DisplayLogCapture::Level::error), (std::vector<std::string> {"Exception thrown in the RetryScheduler::schedule. Stopping scheduler. Error:\nfirst", "Exception thrown in the RetryScheduler thread. Stopping scheduler. Error:\nsecond"}));
}

TEST(RetrySchedulerExecute, StopRequestCancelsThePendingRetries) {
  Scheduler scheduler {std::make_unique<Counter>()};
  scheduler.schedule(count, {{1ms}, Execution::scheduled});
  ASSERT_TRUE(waitForCalls(scheduler, 2));
  // Stopping and reading in one execute leaves no gap in which another retry could raise the count
  // after it was read.
  const int calls {scheduler.execute([](Counter &counter, SchedulerStopToken &token) {
    token.requestStop();
    return counter.calls;
  })};
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callsOf(scheduler), calls);
}

TEST(RetrySchedulerLifecycle, DestroyingWithScheduledWorkEndsTheWorker) {
  // Lives outside the block because the callback holds a reference to it until the scheduler is
  // gone.
  std::atomic<int> calls {0};
  {
    Scheduler scheduler {std::make_unique<Counter>()};
    // After the immediate call the next is a minute away, so the destructor has to wake the worker
    // rather than wait for it to fall due.
    scheduler.schedule([&calls](Counter &, SchedulerStopToken &) { ++calls; }, {{60000ms}, Execution::immediate});
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(RetrySchedulerClock, WorkIsDueItsDurationAfterItsSchedulingThenAfterEachCall) {
  const auto clock {std::make_shared<test_support::ManualSchedulerClock>()};
  Scheduler scheduler {std::make_unique<Counter>(), clock};
  ASSERT_TRUE(clock->awaitWorkers(1));
  // The calls fall due at 10, 30 and 50 ms on the manual clock. The steps reach 9, 10, 29, 30, 49
  // and 50 ms, giving counts of 0, 1, 1, 2, 2 and 3; the further hour adds nothing, since the
  // third call asked for the stop.
  scheduler.schedule(countUntil(3), {{10ms, 20ms}, Execution::scheduled});
  // Steps to just before each due time, then onto it; the last duration repeats.
  const std::vector<std::pair<std::chrono::milliseconds, int>> steps {{9ms, 0}, {1ms, 1}, {19ms, 1}, {1ms, 2}, {19ms, 2}, {1ms, 3}, {std::chrono::hours {1}, 3}};
  for (const auto &[step, calls] : steps) {
    ASSERT_TRUE(clock->advance(step));
    EXPECT_EQ(callsOf(scheduler), calls) << "after a step of " << step.count() << " ms";
  }
}
