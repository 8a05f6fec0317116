/**
 * @file winsim/src/dxgi/state.h
 * @brief The DXGI model's own settings and recordings (winsim/dxgi.h),
 *        under one lock.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "winsim/dxgi.h"

namespace winsim::dxgi {

  struct state_t {
    std::mutex mutex;
    std::map<std::u16string, pointer_shape_t> pointer_shapes;
    std::uint32_t staging_row_padding = 0;
    kernel_thunks_t kernel_thunks;
    std::uint64_t amf_version = 0;
    std::int32_t amf_status = 0;
    recorded_t recorded;
  };

  /// The state; lock its mutex for every access.
  state_t &state();

  /// Runs `change` on the recordings under the lock.
  template <class Change>
  void record(Change change) {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    change(current.recorded);
  }

  /// The pointer shape of the named output (the default shape when none was set).
  pointer_shape_t pointer_shape_of(const std::u16string &device_name);

}  // namespace winsim::dxgi
