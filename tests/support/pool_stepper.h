/**
 * @file tests/support/pool_stepper.h
 * @brief Runs a task pool's tasks on the test's own thread and clock: every
 *        task due up to a virtual time, in the pool's order.
 *
 * The pool must have no worker and run on the clock given here (see
 * `thread_pool_util::ThreadPool::set_time_source`).
 */
#pragma once

#include "src/core/thread_pool.h"
#include "tests/support/manual_clock.h"

namespace test_support {
  /** Runs every task that can run now, including those the tasks queue. */
  inline void run_ready_tasks(task_pool_util::TaskPool &pool) {
    while (auto task = pool.pop()) {
      task->run();
    }
  }

  /**
   * @brief Moves the clock forward to each due time up to `until` in turn and
   *        runs what is due there; leaves the clock at `until` (or where it
   *        was, if later).
   */
  inline void run_tasks_until(task_pool_util::TaskPool &pool, manual_clock_t &clock, manual_clock_t::time_point_t until) {
    run_ready_tasks(pool);
    for (auto due = pool.next_due(); due && *due <= until; due = pool.next_due()) {
      if (*due > clock.now()) {
        clock.advance(*due - clock.now());
      }
      run_ready_tasks(pool);
    }
    if (until > clock.now()) {
      clock.advance(until - clock.now());
    }
    run_ready_tasks(pool);
  }

  /** `run_tasks_until` the clock's time plus `step`. */
  inline void run_tasks_for(task_pool_util::TaskPool &pool, manual_clock_t &clock, std::chrono::nanoseconds step) {
    run_tasks_until(pool, clock, clock.now() + step);
  }
}  // namespace test_support
