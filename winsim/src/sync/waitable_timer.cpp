/**
 * @file winsim/src/sync/waitable_timer.cpp
 * @brief Waitable timers on the substitute's clock.
 */
#include <atomic>
#include <chrono>
#include <memory>

#include <errhandlingapi.h>
#include <synchapi.h>
#include <winbase.h>
#include <winerror.h>

#include "core/failures.h"
#include "sync/waitable.h"
#include "winsim/clock.h"

namespace {
  using std::chrono::nanoseconds;

  // Provides one-shot timers that sleep on the simulated clock instead of being signalled by
  // another thread. SetWaitableTimer converts the due time to nanoseconds and arms the object; the
  // waiting thread then sleeps until that time itself and disarms the timer, so it must be set
  // again before another wait can succeed.
  constexpr long long nanoseconds_per_tick = 100;

  class waitable_timer_t: public winsim::sync::waitable_object_t {
  public:
    void set(nanoseconds due) {
      // The due time is stored before the armed flag, so a waiter that sees the flag also sees a
      // due time.
      due_ = due.count();
      armed_ = true;
    }

    DWORD wait(DWORD timeout_ms) override {
      if (!armed_) {
        return wait_unarmed(timeout_ms);
      }
      auto due = nanoseconds {due_.load()};
      // With 50 ms left and a 20 ms timeout, this sleeps 20 ms, reports a timeout and leaves the
      // timer armed for a later wait.
      if (timeout_ms != INFINITE && winsim::clock::now() + std::chrono::milliseconds {timeout_ms} < due) {
        winsim::clock::sleep_for(std::chrono::milliseconds {timeout_ms});
        return WAIT_TIMEOUT;
      }
      winsim::clock::sleep_until(due);
      armed_ = false;
      return WAIT_OBJECT_0;
    }

  private:
    // A timer never set is never signalled.
    DWORD wait_unarmed(DWORD timeout_ms) {
      // An endless wait on an unarmed timer could not finish here, so it fails instead of hanging.
      if (timeout_ms == INFINITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
      winsim::clock::sleep_for(std::chrono::milliseconds {timeout_ms});
      return WAIT_TIMEOUT;
    }

    std::atomic<long long> due_ {0};
    std::atomic<bool> armed_ {false};
  };
}  // namespace

extern "C" HANDLE WINAPI CreateWaitableTimerExA(LPSECURITY_ATTRIBUTES, LPCSTR lpTimerName, DWORD dwFlags, DWORD) {
  if (auto error = winsim::core::take_failure("CreateWaitableTimerExA")) {
    SetLastError(error);
    return nullptr;
  }
  if (lpTimerName || (dwFlags & ~(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return winsim::core::open_handle(std::make_shared<waitable_timer_t>());
}

extern "C" BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER *lpDueTime, LONG lPeriod, PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID, BOOL) {
  auto timer = winsim::core::find_handle_as<waitable_timer_t>(hTimer);
  if (!timer || !lpDueTime) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lPeriod != 0 || pfnCompletionRoutine) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto ticks = lpDueTime->QuadPart;
  // Negative ticks count from now and others are a point on the simulated clock: -5000 becomes now
  // plus 500,000 ns.
  auto due = ticks < 0 ? winsim::clock::now() + nanoseconds {-ticks * nanoseconds_per_tick} : nanoseconds {ticks * nanoseconds_per_tick};
  timer->set(due);
  return TRUE;
}
