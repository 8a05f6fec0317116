/**
 * @file src/core/host_clock.h
 * @brief The host's one source of "now" for timing that tests must control:
 *        display capture and its pacing, the capture thread, input timers
 *        and the process-wide task pool.
 *
 * By default it is the steady clock. A test points it at a clock of its own
 * (for example the substitute's virtual clock) and back again; code that
 * reads time through it needs no seam of its own.
 */
#pragma once

#include <chrono>

namespace host_clock {
  using time_point = std::chrono::steady_clock::time_point;

  /** A clock: returns its current time. */
  using source_fn_t = time_point (*)();

  /** The current time on the selected clock. */
  time_point now();

  /**
   * @brief Selects the clock that `now` reads; nullptr selects the steady
   *        clock again. Safe to call from any thread, but callers that have
   *        already computed a deadline keep it.
   */
  void set_source(source_fn_t source);
}  // namespace host_clock
