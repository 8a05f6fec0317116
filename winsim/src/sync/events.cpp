/**
 * @file winsim/src/sync/events.cpp
 * @brief Event objects: CreateEventW, CreateEventA, SetEvent, ResetEvent.
 */
#include "sync/event_object.h"

#include <chrono>

#include <errhandlingapi.h>
#include <synchapi.h>
#include <winbase.h>
#include <winerror.h>

#include "core/failures.h"

namespace winsim::sync {
  // Models event handles as a mutex-guarded flag with a condition variable. The create calls share
  // one helper that registers the object and returns its handle; SetEvent and ResetEvent look the
  // object up again and change the flag, while waiters block in wait until it is set.
  event_object_t::event_object_t(bool manual_reset, bool initially_set):
      _manual_reset {manual_reset},
      _signalled {initially_set} {
  }

  DWORD event_object_t::wait(DWORD timeout_ms) {
    std::unique_lock lock {_mutex};
    // Checked before the first sleep and after each wake-up, so an event that is already set
    // returns at once, a timeout of 0 merely polls, and a spurious wake-up does not end the wait.
    const auto is_signalled = [this] {
      return _signalled;
    };
    if (timeout_ms == INFINITE) {
      _condition.wait(lock, is_signalled);
    } else if (!_condition.wait_for(lock, std::chrono::milliseconds {timeout_ms}, is_signalled)) {
      return WAIT_TIMEOUT;
    }
    // Clearing the flag under the same lock lets one waiter alone consume an auto-reset signal;
    // two set calls before a wait still release only one.
    if (!_manual_reset) {
      _signalled = false;
    }
    return WAIT_OBJECT_0;
  }

  void event_object_t::set() {
    std::lock_guard lock {_mutex};
    _signalled = true;
    if (_manual_reset) {
      _condition.notify_all();
    } else {
      // One waiter is enough here, since it clears the flag and others would go back to sleep.
      _condition.notify_one();
    }
  }

  void event_object_t::reset() {
    std::lock_guard lock {_mutex};
    _signalled = false;
  }
}  // namespace winsim::sync

namespace {
  HANDLE create_event(const char *function, BOOL manual_reset, BOOL initial_state, bool named) {
    if (auto error = winsim::core::take_failure(function)) {
      SetLastError(error);
      return nullptr;
    }
    // Named events are refused, so callers pass on only whether a name was given, which lets both
    // character widths share this helper.
    if (named) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return winsim::core::open_handle(std::make_shared<winsim::sync::event_object_t>(manual_reset != FALSE, initial_state != FALSE));
  }
}  // namespace

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return create_event("CreateEventW", bManualReset, bInitialState, lpName != nullptr);
}

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  return create_event("CreateEventA", bManualReset, bInitialState, lpName != nullptr);
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = winsim::core::find_handle_as<winsim::sync::event_object_t>(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->set();
  return TRUE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = winsim::core::find_handle_as<winsim::sync::event_object_t>(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->reset();
  return TRUE;
}
