/**
 * @file tests/core/task_pool_test.cpp
 * @brief Order, timing and cancellation of queued tasks, driven on a manual
 *        clock without worker threads.
 */
#include "src/core/task_pool.h"

#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using task_pool_util::TaskPool;

namespace {
  using names_t = std::vector<std::string>;

  // The fixture takes the place of a worker: a test queues tasks, moves the clock by hand and
  // calls run_ready, all on one thread, so the order in ran is exact and no test sleeps.
  class task_pool_test: public ::testing::Test {
  protected:
    /** Runs every task that can run now, as a worker would. */
    void run_ready() {
      // A timer that is not due yet makes pop come back empty, which ends the loop and leaves that
      // timer queued.
      while (auto task = pool.pop()) {
        task->run();
      }
    }

    /** A task that records its name when it runs. */
    auto record(std::string name) {
      // The name is copied into the closure, while ran is reached through this, so a recorded task
      // may only run while the fixture exists.
      return [this, name] {
        ran.push_back(name);
      };
    }

    // Tells a task destroyed unrun from one that ran. It uses up the future, and get blocks on one
    // that is still pending, so call it only after the task has run or been destroyed.
    template <class T>
    static bool broken(std::future<T> &future) {
      try {
        future.get();
      } catch (const std::future_error &failure) {
        return failure.code() == std::future_errc::broken_promise;
      }
      return false;
    }

    // The clock comes before the pool because the pool's initializer takes its time source from
    // it. It is also destroyed after the pool.
    test_support::manual_clock_t clock;
    TaskPool pool {clock.source()};
    names_t ran;
  };
}  // namespace

TEST_F(task_pool_test, immediate_tasks_run_first_in_first_out_before_due_timers) {
  // Both timers are queued first and are already due, yet they come after a, b and c. Between
  // themselves the due time decides: -5ms lies before 0ms.
  pool.pushDelayed(record("past timer"), -5ms);
  pool.pushDelayed(record("due timer"), 0ms);
  pool.push(record("a"));
  pool.push(record("b"));
  pool.push(record("c"));
  run_ready();
  EXPECT_EQ(ran, (names_t {"a", "b", "c", "past timer", "due timer"}));
  EXPECT_FALSE(pool.ready());
}

TEST_F(task_pool_test, timers_run_by_due_time_and_equal_due_times_newest_first) {
  pool.pushDelayed(record("30ms"), 30ms);
  pool.pushDelayed(record("10ms"), 10ms);
  pool.pushDelayed(record("20ms first"), 20ms);
  pool.pushDelayed(record("20ms second"), 20ms);
  // The delay is given in fractional seconds but has to land on the same due time as 20ms, or it
  // would not take part in the tie.
  pool.pushDelayed(record("20ms third"), 0.02s);

  run_ready();
  EXPECT_TRUE(ran.empty()) << "nothing is due yet";
  EXPECT_EQ(pool.next_due(), clock.now() + 10ms);

  // Stops one nanosecond short of the first due time, so the next step shows that a timer is ready
  // exactly at its due time, not only after it.
  clock.advance(10ms - 1ns);
  EXPECT_FALSE(pool.ready());
  clock.advance(1ns);
  run_ready();
  EXPECT_EQ(ran, (names_t {"10ms"}));

  // At 20ms the three tied timers run as third, second, first. The last step reaches 30ms and
  // empties the pool.
  clock.advance(10ms);
  run_ready();
  clock.advance(10ms);
  run_ready();
  EXPECT_EQ(ran, (names_t {"10ms", "20ms third", "20ms second", "20ms first", "30ms"}));
  EXPECT_EQ(pool.next_due(), std::nullopt);
}

TEST_F(task_pool_test, delays_of_any_duration_type_are_truncated_to_nanoseconds) {
  struct case_t {
    const char *name;
    std::function<void()> queue;
    std::chrono::nanoseconds expected;
  };

  // The last two rows pin truncation against rounding: 0.9ns becomes 0ns and 1.9ns becomes 1ns,
  // where rounding would give 1ns and 2ns.
  const case_t cases[] = {
    {"whole milliseconds", [&] { pool.pushDelayed(record(""), 3ms); }, 3'000'000ns},
    {"fractional seconds", [&] { pool.pushDelayed(record(""), 0.25s); }, 250'000'000ns},
    {"ten seconds", [&] { pool.pushDelayed(record(""), std::chrono::seconds {10}); }, 10'000'000'000ns},
    {"below a nanosecond", [&] { pool.pushDelayed(record(""), std::chrono::duration<double> {0.9e-9}); }, 0ns},
    {"a fraction above one", [&] { pool.pushDelayed(record(""), std::chrono::duration<double, std::nano> {1.9}); }, 1ns},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    const auto queued_at = clock.now();
    entry.queue();
    EXPECT_EQ(pool.next_due(), queued_at + entry.expected);
    // Drains the pool by jumping to each due time. A timer left over would be the earliest one in
    // the next case and hide the delay under test.
    while (auto next = pool.next_due()) {
      clock.advance(*next - clock.now());
      run_ready();
    }
  }
}

TEST_F(task_pool_test, cancelled_timer_never_runs_and_its_future_is_broken) {
  auto held = std::make_shared<int>(0);
  auto timer = pool.pushDelayed([held] {}, 10s);
  auto other = pool.pushDelayed(record("other"), 10s);
  // One owner is the test and the other is the queued closure, so the count shows when the pool
  // lets the closure go.
  EXPECT_EQ(held.use_count(), 2);

  pool.cancel(timer.task_id);
  EXPECT_EQ(held.use_count(), 1) << "cancelling destroys what the task captured";
  EXPECT_TRUE(broken(timer.future));

  // A second cancel of the same id and cancels of ids 0 and 1 must leave the other timer alone,
  // which is due at the same time.
  pool.cancel(timer.task_id);
  pool.cancel(0);
  pool.cancel(1);
  clock.advance(10s);
  run_ready();
  EXPECT_EQ(ran, (names_t {"other"}));
  EXPECT_NO_THROW(other.future.get());

  // Cancelling a timer that has already run changes nothing.
  pool.cancel(other.task_id);
  EXPECT_EQ(pool.next_due(), std::nullopt);
}

TEST_F(task_pool_test, a_task_that_ran_releases_what_it_captured_while_its_future_is_held) {
  auto held = std::make_shared<int>(0);
  // Both futures stay in scope while the count is checked, so a result that is still held must not
  // keep the closure alive.
  auto immediate = pool.push([held] {});
  auto timer = pool.pushDelayed([held] {}, 0ms);
  run_ready();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_NO_THROW(immediate.get());
  EXPECT_NO_THROW(timer.future.get());
}

TEST_F(task_pool_test, a_stale_id_never_cancels_a_later_timer) {
  // The first timer's task object is freed when it has run; the next one may
  // well be built at the same address.
  for (int round = 0; round < 20; ++round) {
    const auto earlier = pool.pushDelayed(record("earlier"), 0ms);
    run_ready();
    auto later = pool.pushDelayed(record("later"), 0ms);
    // The earlier timer has run, so its id must match nothing, even while the later timer is
    // queued.
    pool.cancel(earlier.task_id);
    EXPECT_NE(earlier.task_id, later.task_id);
    run_ready();
    ASSERT_EQ(ran.back(), "later") << "round " << round;
    EXPECT_NO_THROW(later.future.get());
  }
}

TEST_F(task_pool_test, arguments_are_copied_when_queued_and_results_reach_the_future) {
  std::string text = "queued";
  // The text is changed before the task runs, so a stored reference would return "changed".
  auto copied = pool.push([](const std::string &value) { return value; }, text);
  text = "changed";

  // A unique pointer cannot be copied, so this works only if the argument is moved into the task
  // and moved again into the call.
  auto moved = pool.push([](std::unique_ptr<int> value) { return *value; }, std::make_unique<int>(4));
  auto timer = pool.pushDelayed([](int left, int right) { return left + right; }, 1ms, 2, 3);

  clock.advance(1ms);
  run_ready();
  EXPECT_EQ(copied.get(), "queued");
  EXPECT_EQ(moved.get(), 4);
  EXPECT_EQ(timer.future.get(), 5);
}

TEST_F(task_pool_test, a_throwing_task_stores_its_exception_and_the_next_one_runs) {
  // The exception has to end up in this task's future. If it left run, run_ready would stop before
  // reaching the next task.
  auto failing = pool.push([] { throw std::runtime_error {"task failed"}; });
  pool.push(record("next"));
  run_ready();
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(ran, (names_t {"next"}));
}

TEST_F(task_pool_test, tasks_still_queued_when_the_pool_goes_are_destroyed_unrun) {
  // This test uses its own pool, since the fixture's pool lives until the test is over.
  auto doomed = std::make_unique<TaskPool>(clock.source());
  auto immediate = doomed->push(record("immediate"));
  auto timer = doomed->pushDelayed(record("timer"), 1s);
  doomed.reset();
  EXPECT_TRUE(broken(immediate));
  EXPECT_TRUE(broken(timer.future));
  EXPECT_TRUE(ran.empty());
}
