/**
 * @file winsim/src/sync/wait.cpp
 * @brief WaitForSingleObject.
 */
#include "sync/waitable.h"

#include <errhandlingapi.h>
#include <synchapi.h>
#include <winerror.h>

// Resolves the handle to a waitable object and leaves blocking, timeout and signal consumption to
// that object's own wait; an unresolved handle gives WAIT_FAILED.
extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto object = winsim::core::find_handle_as<winsim::sync::waitable_object_t>(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait(dwMilliseconds);
}
