/**
 * @file winsim/src/clock/clock.cpp
 * @brief The substitute's one clock: real or virtual time, the performance
 *        counter and sleeping on it.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <profileapi.h>

#include "core/failures.h"
#include "winsim/clock.h"

namespace winsim::clock {
  namespace {
    using std::chrono::nanoseconds;

    // Virtual time moves only forward; several sleeping threads may move it
    // at once, each to the end of its own sleep.
    std::atomic<bool> virtual_mode {false};
    // Nanoseconds, read only while virtual_mode is set.
    std::atomic<long long> virtual_ns {0};

    void reset_clock() {
      virtual_mode = false;
    }

    void register_reset_once() {
      static std::once_flag once;
      std::call_once(once, [] {
        core::register_reset(&reset_clock);
      });
    }

    // Raises the time to the target and never lowers it. A failed exchange reloads current, so
    // with the clock at 100 and sleepers aiming for 130 and 150, if 150 lands first the other sees
    // 150 and stops.
    void move_virtual_to(long long target_ns) {
      auto current = virtual_ns.load();
      while (current < target_ns && !virtual_ns.compare_exchange_weak(current, target_ns)) {
      }
    }
  }  // namespace

  // Both modes return nanoseconds on one scale, so deadlines and the performance counter need not
  // know which is active.
  nanoseconds now() {
    if (virtual_mode) {
      return nanoseconds {virtual_ns.load()};
    }
    return std::chrono::steady_clock::now().time_since_epoch();
  }

  std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::time_point {std::chrono::duration_cast<std::chrono::steady_clock::duration>(now())};
  }

  void use_virtual(nanoseconds start) {
    register_reset_once();
    // The start time is stored before the mode is switched on; the other way round, a reader could
    // see virtual mode with a stale time.
    virtual_ns = start.count();
    virtual_mode = true;
  }

  void use_real() {
    virtual_mode = false;
  }

  bool is_virtual() {
    return virtual_mode;
  }

  void advance(nanoseconds step) {
    // Does nothing in real mode, and a zero or negative step is ignored so this call can't turn
    // time back.
    if (virtual_mode && step.count() > 0) {
      virtual_ns += step.count();
    }
  }

  void sleep_for(nanoseconds duration) {
    // A negative duration counts as zero, giving a deadline of the current time.
    sleep_until(now() + std::max(duration, nanoseconds::zero()));
  }

  void sleep_until(nanoseconds deadline) {
    if (virtual_mode) {
      // A virtual sleep returns at once after moving the clock to the deadline; a deadline already
      // past leaves the clock alone.
      move_virtual_to(deadline.count());
      return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point {std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)});
  }
}  // namespace winsim::clock

extern "C" BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount) {
  constexpr auto ns_per_tick = 1'000'000'000LL / winsim::clock::performance_frequency;
  // Integer division drops the unfinished tick. At 100 ns per tick, 1,234 ns would read as 12.
  lpPerformanceCount->QuadPart = winsim::clock::now().count() / ns_per_tick;
  return TRUE;
}

extern "C" BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency) {
  lpFrequency->QuadPart = winsim::clock::performance_frequency;
  return TRUE;
}
