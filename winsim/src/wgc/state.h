/**
 * @file winsim/src/wgc/state.h
 * @brief The capture model's settings, recordings and started pools
 *        (winsim/wgc.h), under one lock.
 */
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "winsim/wgc.h"

namespace winsim::wgc {

  class pool_core_t;

  struct state_t {
    std::mutex mutex;
    settings_t settings;
    recorded_t recorded;
    /// Pools whose capture runs, for `deliver_frames`.
    std::vector<std::weak_ptr<pool_core_t>> running_pools;
    /// Signalled when a producer thread ends.
    std::condition_variable producer_ended;
  };

  /// The state; lock its mutex for every access.
  state_t &state();

  /// The settings as they are now.
  settings_t current_settings();

  /// Runs `change` on the recordings under the lock.
  template <class Change>
  void record(Change change) {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    change(current.recorded);
  }

}  // namespace winsim::wgc
