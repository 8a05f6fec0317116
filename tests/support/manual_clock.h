/**
 * @file tests/support/manual_clock.h
 * @brief A monotonic clock that moves only when a test advances it.
 */
#pragma once

#include "src/core/task_pool.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace test_support {
  /** Safe to read from any thread while the test advances it. */
  class manual_clock_t {
  public:
    using time_point_t = task_pool_util::TaskPool::time_point_t;

    time_point_t now() const {
      return time_point_t {std::chrono::nanoseconds {_nanoseconds.load()}};
    }

    void advance(std::chrono::nanoseconds step) {
      _nanoseconds += step.count();
    }

    /** The clock as a pool's time source; the clock must outlive the pool. */
    task_pool_util::TaskPool::now_fn_t source() {
      return [this] {
        return now();
      };
    }

  private:
    std::atomic<std::int64_t> _nanoseconds {1'000'000'000};
  };
}  // namespace test_support
