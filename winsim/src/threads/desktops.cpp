/**
 * @file winsim/src/threads/desktops.cpp
 * @brief The one input desktop and the desktop each thread is attached to.
 */
#include <memory>

#include <errhandlingapi.h>
#include <handleapi.h>
#include <winerror.h>
#include <winuser.h>

#include "core/failures.h"
#include "core/handles.h"

namespace {
  // Hands out desktop handles backed by an empty object whose type alone marks a handle as a
  // desktop. Attaching records the handle for the calling thread only, and closing consults that
  // record.
  class desktop_object_t: public winsim::core::kernel_object_t {};

  // Null until this thread's first successful SetThreadDesktop.
  thread_local HDESK thread_desktop = nullptr;
}  // namespace

extern "C" HDESK WINAPI OpenInputDesktop(DWORD, BOOL, DWORD) {
  if (auto error = winsim::core::take_failure("OpenInputDesktop")) {
    SetLastError(error);
    return nullptr;
  }
  return static_cast<HDESK>(winsim::core::open_handle(std::make_shared<desktop_object_t>()));
}

extern "C" BOOL WINAPI SetThreadDesktop(HDESK hDesktop) {
  if (auto error = winsim::core::take_failure("SetThreadDesktop")) {
    SetLastError(error);
    return FALSE;
  }
  if (!winsim::core::find_handle_as<desktop_object_t>(hDesktop)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  thread_desktop = hDesktop;
  return TRUE;
}

extern "C" BOOL WINAPI CloseDesktop(HDESK hDesktop) {
  if (!winsim::core::find_handle_as<desktop_object_t>(hDesktop)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The calling thread's own desktop cannot be closed; it must attach to a different one first, or
  // the record would name a closed handle.
  if (hDesktop == thread_desktop) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  return CloseHandle(hDesktop);
}
