/**
 * @file winsim/include/winsim/clock.h
 * @brief Test control of the substitute's one clock, which serves
 *        QueryPerformanceCounter, Sleep, waitable timers and the
 *        presentation of display frames (and the waits built on them).
 *
 * The clock is real (the steady clock) by default. A test may switch it to
 * virtual time: then it stands still until the test advances it, and a
 * thread that sleeps on it does not wait but moves the clock to the end of
 * its sleep, so a loop paced by sleeps runs at once while every time stamp
 * it reads is exact. `winsim::reset_all` makes it real again.
 *
 * Displays present on it: an output's refresh k falls k / rate seconds after
 * its first presentation, and AcquireNextFrame waits on this clock for the
 * next one, so on virtual time a wait for a frame jumps to it.
 *
 * The host reads its own "now" through `host_clock` (src/core/host_clock.h);
 * a test that wants both on virtual time points that at `steady_now`.
 */
#pragma once

#include <chrono>

namespace winsim::clock {

  /// Time on the substitute's clock, from an arbitrary origin.
  std::chrono::nanoseconds now();

  /// `now` as a steady-clock time point, for `host_clock::set_source`.
  std::chrono::steady_clock::time_point steady_now();

  /// Switches to virtual time, starting at `start`.
  void use_virtual(std::chrono::nanoseconds start = std::chrono::seconds {1});

  /// Switches back to the steady clock.
  void use_real();

  /// True while the clock runs on virtual time.
  bool is_virtual();

  /// Moves virtual time forward (a negative or zero step does nothing);
  /// ignored on the real clock.
  void advance(std::chrono::nanoseconds step);

  /// Sleeps for `duration`: on the real clock in real time, on the virtual
  /// clock by moving it to the end of the sleep at once.
  void sleep_for(std::chrono::nanoseconds duration);

  /// Sleeps until the clock reads `deadline` (no wait when it has passed).
  void sleep_until(std::chrono::nanoseconds deadline);

  /// Ticks per second that QueryPerformanceFrequency reports (10 MHz).
  inline constexpr long long performance_frequency = 10'000'000;

}  // namespace winsim::clock
