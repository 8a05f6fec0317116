/**
 * @file winsim/src/threads/current_thread.h
 * @brief The one thread handle the thread models accept: the calling
 *        thread's pseudo handle.
 */
#pragma once

#include <processthreadsapi.h>

namespace winsim::threads {
  inline bool is_current_thread(HANDLE thread) {
    return thread == GetCurrentThread();
  }
}  // namespace winsim::threads
