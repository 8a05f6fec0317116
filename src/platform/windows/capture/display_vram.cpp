/**
 * @file src/platform/windows/capture/display_vram.cpp
 * @brief The shareable GPU image and its keyed-mutex lock.
 */
#include "src/platform/windows/capture/display_vram.h"

#include <handleapi.h>
#include <synchapi.h>
#include <winbase.h>

#include "src/core/logging.h"
#include "src/core/util.h"

namespace platf::dxgi {
  img_d3d_t::~img_d3d_t() {
    // The image owns this handle, so code that closes it earlier must also null it, or it would be
    // closed twice.
    if (shared_handle) {
      CloseHandle(shared_handle);
    }
  }

  keyed_mutex_lock_t::keyed_mutex_lock_t(keyed_mutex_t mutex):
      mutex {std::move(mutex)} {
  }

  keyed_mutex_lock_t::~keyed_mutex_lock_t() {
    if (locked) {
      // Released with the same key that lock waits for, so the next holder can get in.
      mutex->ReleaseSync(0);
    }
  }

  bool keyed_mutex_lock_t::lock() {
    if (locked) {
      return true;
    }
    auto status = mutex->AcquireSync(0, INFINITE);
    // WAIT_ABANDONED and WAIT_TIMEOUT are positive codes that FAILED would take for success, hence
    // the test against S_OK.
    if (status != S_OK) {
      BOOST_LOG(error) << "Failed to acquire texture mutex [" << util::hex(static_cast<std::uint32_t>(status)) << ']';
      return false;
    }
    locked = true;
    return true;
  }
}  // namespace platf::dxgi
