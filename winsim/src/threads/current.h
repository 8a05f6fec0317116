/**
 * @file winsim/src/threads/current.h
 * @brief Telling the calling thread's pseudo-handle apart.
 */
#pragma once

#include <processthreadsapi.h>

namespace winsim::threads {

  /// True for GetCurrentThread(), the only thread handle the models accept.
  inline bool is_current_thread(HANDLE thread) {
    return thread == GetCurrentThread();
  }

}  // namespace winsim::threads
