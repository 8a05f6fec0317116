/**
 * @file src/platform/timers.h
 * @brief Precise sleeping and time stamps for pacing: a high-resolution
 *        timer and the performance counter.
 */
#pragma once

#include <cstdint>
#include <memory>

namespace platf {
  /** A sleep on a waitable timer; owned by one thread at a time. */
  class high_precision_timer {
  public:
    virtual ~high_precision_timer() = default;

    /** Sleeps `duration_ns` (0 to 5 s); other values, or a timer without handle, log an error and return at once. */
    virtual void sleep_for(std::int64_t duration_ns) = 0;

    /** True when the timer can sleep. */
    virtual bool is_valid() const = 0;
  };

  /** A timer, high-resolution where the system offers it; check `is_valid`. Never empty. */
  std::unique_ptr<high_precision_timer> make_precise_timer();

  /** The current performance-counter value; 0 when it cannot be read. */
  std::int64_t perf_counter();

  /** Nanoseconds from counter reading `b` to reading `a`; 0 when the frequency is unknown. */
  std::int64_t perf_counter_delta_ns(std::int64_t a, std::int64_t b);
}  // namespace platf
