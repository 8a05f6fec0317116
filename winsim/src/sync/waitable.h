/**
 * @file winsim/src/sync/waitable.h
 * @brief Kernel objects that WaitForSingleObject can wait for.
 *
 * A family whose objects can be signalled derives them from
 * `waitable_object_t`; WaitForSingleObject finds the object behind the
 * handle and calls `wait`.
 */
#pragma once

#include "core/handles.h"

#include <minwindef.h>

namespace winsim::sync {

  class waitable_object_t: public core::kernel_object_t {
  public:
    /// WAIT_OBJECT_0 once the object is signalled within `timeout_ms`
    /// (INFINITE: without limit), WAIT_TIMEOUT otherwise; WAIT_FAILED after
    /// setting the last error.
    virtual DWORD wait(DWORD timeout_ms) = 0;
  };

}  // namespace winsim::sync
