/**
 * @file tests/core/thread_pool_test.cpp
 * @brief Worker threads: order, wake-ups, stopping and the process-wide pool.
 *
 * Long timers run on a manual clock; real waits stay in milliseconds.
 */
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/thread_pool.h"

#include "tests/support/manual_clock.h"
#include "tests/support/thread_state.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using thread_pool_util::ThreadPool;

namespace {
  // Bounds every wait for the worker, so a lost wake-up fails the test
  // instead of hanging it.
  constexpr auto wake_up_bound = 10s;

  // A stored exception counts as finished too, so this tells only that get will not block, not
  // that the task succeeded.
  template <class T>
  bool finished(std::future<T> &future) {
    return future.wait_for(wake_up_bound) == std::future_status::ready;
  }

  // A wait of zero only polls. A time-out means that neither a value nor an exception has been
  // stored.
  template <class T>
  bool pending(std::future<T> &future) {
    return future.wait_for(0s) == std::future_status::timeout;
  }

  // The call to get blocks on a pending future and uses the future up, so ask only once the task
  // has run or its pool is gone.
  template <class T>
  bool broken(std::future<T> &future) {
    try {
      future.get();
    } catch (const std::future_error &failure) {
      return failure.code() == std::future_errc::broken_promise;
    }
    return false;
  }

  /**
   * Waits until the pool's only worker sleeps on its condition. A task run
   * after everything already queued tells the worker's id; the next wait the
   * worker blocks in is its sleep towards the earliest timer queued before.
   */
  bool worker_falls_asleep(ThreadPool &pool) {
    // The bounded wait has to come first, because get on the worker id would otherwise block
    // without limit.
    auto worker = pool.push(test_support::current_thread_id);
    return finished(worker) && test_support::wait_until_blocked(worker.get(), test_support::blocked_in_e::condition_wait);
  }

  std::string current_thread_name() {
    // Linux thread names hold at most 15 characters and a terminator, which is where the 16 comes
    // from.
    char name[16] {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
  }
}  // namespace

TEST(thread_pool, one_named_worker_runs_tasks_in_order) {
  ThreadPool pool;
  // The callback runs on the worker itself, so pthread_self names the worker and not the test
  // thread. The name is cut because pthread_setname_np refuses longer ones and would leave the old
  // name in place.
  pool.start(1, [](const std::string &name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  });

  std::vector<int> order;  // touched by the worker only, until the last future is ready
  std::future<void> last;
  for (int index = 0; index < 100; ++index) {
    last = pool.push([&order, index] { order.push_back(index); });
  }
  // The throwing task stands before the name task, so a name that arrives shows that the worker
  // outlived the exception.
  auto failing = pool.push([] { throw std::runtime_error {"task failed"}; });
  auto name = pool.push(current_thread_name);

  // One worker takes tasks in order and this one was queued last. Once it is finished, the gets
  // below cannot block and order is no longer written to.
  ASSERT_TRUE(finished(name));
  // "TaskPool::worker" has 16 characters, one more than fits, so the last letter is cut off.
  EXPECT_EQ(name.get(), std::string {"TaskPool::worker"}.substr(0, 15));
  EXPECT_THROW(failing.get(), std::runtime_error);
  last.get();
  ASSERT_EQ(order.size(), 100u);
  for (int index = 0; index < 100; ++index) {
    EXPECT_EQ(order[index], index);
  }
  pool.stop();
  pool.join();
}

TEST(thread_pool, an_earlier_timer_wakes_a_worker_sleeping_towards_a_later_one) {
  // Declared outside the block so that it can still be examined after the pool is destroyed.
  std::future<void> late;
  {
    ThreadPool pool;
    pool.start(1);
    late = pool.pushDelayed([] {}, 1h).future;
    // The worker must already be asleep towards the one-hour timer. Otherwise it could find the
    // early timer before going to sleep, and the wake-up would not be tested.
    ASSERT_TRUE(worker_falls_asleep(pool));
    auto early = pool.pushDelayed([] {}, 1ms);
    // The bound of ten seconds lies far below the hour, so only a wake-up by the second push can
    // make this pass.
    EXPECT_TRUE(finished(early.future));
    EXPECT_TRUE(pending(late));
    pool.stop();
    pool.join();
  }
  EXPECT_TRUE(broken(late)) << "a timer still queued dies with the pool";
}

TEST(thread_pool, a_ten_second_timer_runs_when_its_time_comes) {
  test_support::manual_clock_t clock;
  ThreadPool pool {clock.source()};
  pool.start(1);
  // Atomic because the worker writes it while the test thread reads it.
  std::atomic<bool> fired {false};
  auto forced_stop = pool.pushDelayed([&fired] { fired = true; }, 10s);

  // Leaves the timer one millisecond short of due. The probe then makes the worker take a task
  // with the clock at this reading.
  clock.advance(10s - 1ms);
  auto probe = pool.push([] {});
  ASSERT_TRUE(finished(probe));
  EXPECT_FALSE(fired) << "not due yet";

  clock.advance(1ms);
  // The worker sleeps in real time towards the due time; a push wakes it to
  // look at the clock again.
  pool.push([] {});
  ASSERT_TRUE(finished(forced_stop.future));
  EXPECT_TRUE(fired);
  pool.stop();
  pool.join();
}

TEST(thread_pool, stopping_runs_what_is_due_and_drops_later_timers) {
  test_support::manual_clock_t clock;
  std::vector<std::string> ran;
  std::future<void> forced_stop;
  {
    ThreadPool pool {clock.source()};
    pool.start(1);
    // The gate holds the only worker inside its first task until everything below is queued and
    // stop has been called. What runs after that is decided by stopping alone, not by timing.
    std::promise<void> gate;
    pool.push([&ran, opened = gate.get_future().share()] {
      opened.wait();
      ran.push_back("gate");
    });
    pool.push([&ran] { ran.push_back("a"); });
    pool.push([&ran] { ran.push_back("b"); });
    // A delay of zero is due at once, while the ten-second timer cannot become due because this
    // test does not advance the clock.
    pool.pushDelayed([&ran] { ran.push_back("due"); }, 0s);
    forced_stop = pool.pushDelayed([&ran] { ran.push_back("forced stop"); }, 10s).future;

    pool.stop();
    gate.set_value();
    pool.join();
    EXPECT_EQ(ran, (std::vector<std::string> {"gate", "a", "b", "due"}));
    // Joining leaves the dropped timer in the queue with its future open. The promise breaks only
    // when the pool is destroyed at the end of the block.
    EXPECT_TRUE(pending(forced_stop));
  }
  EXPECT_TRUE(broken(forced_stop));
}

TEST(thread_pool, stop_wakes_a_worker_sleeping_towards_a_timer) {
  test_support::manual_clock_t clock;
  ThreadPool pool {clock.source()};
  pool.start(1);
  pool.pushDelayed([] {}, 1h);
  ASSERT_TRUE(worker_falls_asleep(pool));

  pool.stop();
  // The join runs on a thread of its own so that the wait for it can be bounded.
  auto joined = std::async(std::launch::async, [&pool] { pool.join(); });
  if (!finished(joined)) {
    ADD_FAILURE() << "the worker slept on towards its timer";
    pool.push([] {});  // a push wakes it, so the pool can be destroyed
  }
  joined.get();
}

TEST(thread_pool, tasks_queue_and_cancel_other_tasks) {
  ThreadPool pool;
  pool.start(1);
  auto timer = pool.pushDelayed([] {}, 1h);
  std::promise<std::future<int>> inner;
  // This task runs on the worker and calls back into its own pool. The calls would deadlock if the
  // pool held its lock while running a task. The promise carries the inner task's future out to
  // the test.
  pool.push([&] {
    pool.cancel(timer.task_id);
    inner.set_value(pool.push([] { return 7; }));
  });
  auto inner_future = inner.get_future();
  ASSERT_TRUE(finished(inner_future));
  auto result = inner_future.get();
  ASSERT_TRUE(finished(result));
  EXPECT_EQ(result.get(), 7);
  EXPECT_TRUE(broken(timer.future));
  pool.stop();
  pool.join();
}

TEST(thread_pool, destroying_a_running_pool_stops_it_after_the_immediate_tasks) {
  // The futures and the counter are declared before the pool's block, so they outlive the workers
  // that use them.
  std::vector<std::future<void>> futures;
  std::atomic<int> count {0};
  {
    // The test calls neither stop nor join, so the destructor has to do both and let all 50 queued
    // tasks run first.
    ThreadPool pool;
    pool.start(2);
    for (int index = 0; index < 50; ++index) {
      futures.push_back(pool.push([&count] { ++count; }));
    }
  }
  EXPECT_EQ(count, 50);
  for (auto &future : futures) {
    EXPECT_NO_THROW(future.get());
  }
}

TEST(thread_pool, producers_on_many_threads_with_several_workers) {
  constexpr int producers = 4;
  constexpr int per_producer = 300;
  ThreadPool pool;
  pool.start(3);
  std::atomic<int> count {0};

  std::vector<std::future<std::vector<std::future<void>>>> batches;
  for (int producer = 0; producer < producers; ++producer) {
    batches.push_back(std::async(std::launch::async, [&] {
      std::vector<std::future<void>> futures;
      for (int index = 0; index < per_producer; ++index) {
        futures.push_back(pool.push([&count] { ++count; }));
        futures.push_back(pool.pushDelayed([&count] { ++count; }, 0ms).future);
        // A cancelled timer that ran would add 1000, which stands out against the expected 4 * 300
        // * 2 = 2400.
        auto unwanted = pool.pushDelayed([&count] { count += 1000; }, 1h);
        pool.cancel(unwanted.task_id);
      }
      return futures;
    }));
  }
  for (auto &batch : batches) {
    for (auto &future : batch.get()) {
      // Every wanted task must be finished before the count is read, since the producers return as
      // soon as they have queued theirs.
      ASSERT_TRUE(finished(future));
    }
  }
  EXPECT_EQ(count, producers * per_producer * 2);
  EXPECT_EQ(pool.next_due(), std::nullopt) << "every unwanted timer was cancelled";
  pool.stop();
  pool.join();
}

TEST(process_wide_objects, start_empty_and_the_pool_runs_once_started) {
  EXPECT_EQ(mail::hub, nullptr) << "start-up creates the hub";
  // The process-wide pool is started and joined within this test, which leaves no worker running
  // for the tests after it.
  task_pool.start(1);
  auto task = task_pool.push([] { return 1; });
  ASSERT_TRUE(finished(task));
  EXPECT_EQ(task.get(), 1);
  task_pool.stop();
  task_pool.join();
}

TEST(process_wide_objects, the_pool_reads_the_host_clock_and_swaps_its_clock_only_without_workers) {
  test_support::manual_clock_t clock;
  // The source below is a lambda without captures and cannot reach a local clock, so it goes
  // through this static pointer.
  static test_support::manual_clock_t *selected;
  selected = &clock;
  host_clock::set_source([] { return selected->now(); });
  EXPECT_EQ(task_pool.now(), clock.now()) << "the process-wide pool reads the host's clock";
  // Undone before the local clock goes out of scope. Otherwise the process-wide pool would go on
  // reading it through the pointer.
  host_clock::set_source(nullptr);

  thread_pool_util::ThreadPool pool;
  pool.start(1);
  EXPECT_FALSE(pool.set_time_source(clock.source())) << "a sleeping worker waits on the steady clock";
  pool.stop();
  pool.join();
  // After the join the pool has no worker, so its clock may be replaced.
  thread_pool_util::ThreadPool idle;
  // This pool has never been started, so the test asks ready itself and the manual clock alone
  // decides the answer.
  ASSERT_TRUE(idle.set_time_source(clock.source()));
  auto timer = idle.pushDelayed([] {}, std::chrono::seconds {5});
  EXPECT_FALSE(idle.ready());
  clock.advance(std::chrono::seconds {5});
  EXPECT_TRUE(idle.ready());
}
