/**
 * @file winsim/src/threads/priority.cpp
 * @brief Thread priorities, recorded per thread for tests to read back.
 */
#include <processthreadsapi.h>
#include <errhandlingapi.h>
#include <winerror.h>

#include "core/failures.h"
#include "threads/current_thread.h"

namespace {
  // Keeps a priority for each thread in thread-local storage without changing Linux scheduling.
  // Both calls accept only the current-thread pseudo-handle, so a thread can set and read just its
  // own value.
  thread_local int recorded_priority = THREAD_PRIORITY_NORMAL;

  bool valid_priority(int priority) {
    // Accepts -2 to 2 and the two isolated values 15 and -15, so 3 or -14 is refused.
    return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) || priority == THREAD_PRIORITY_TIME_CRITICAL || priority == -15;
  }
}  // namespace

extern "C" BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  if (!winsim::threads::is_current_thread(hThread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Taken after the handle check, so a call with a wrong handle does not use up an injected
  // failure.
  if (auto injected = winsim::core::take_failure("SetThreadPriority")) {
    SetLastError(injected);
    return FALSE;
  }
  if (!valid_priority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  recorded_priority = nPriority;
  return TRUE;
}

extern "C" int WINAPI GetThreadPriority(HANDLE hThread) {
  if (!winsim::threads::is_current_thread(hThread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return recorded_priority;
}
