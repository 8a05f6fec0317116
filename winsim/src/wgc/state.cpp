/**
 * @file winsim/src/wgc/state.cpp
 * @brief Settings and recordings of the capture model, their reset, and
 *        frames delivered on request.
 */
#include "wgc/state.h"

#include "core/failures.h"
#include "wgc/frame_pool.h"

namespace winsim::wgc {
  namespace {
    void reset_state() {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      current.settings = {};
      // Handlers, pools and producers outlive a reset, so their counts carry over: zeroing a
      // pools_running of 1 would make wait_for_producers return true while that thread still runs.
      auto still_open = current.recorded;
      current.recorded = {};
      current.recorded.handlers_registered = still_open.handlers_registered;
      current.recorded.pools_open = still_open.pools_open;
      current.recorded.pools_running = still_open.pools_running;
    }

    // Never destroyed: a producer thread that ends as the process exits may still signal it.
    state_t &make_state() {
      static auto *made = new state_t;
      // Runs once, from the static initializer in state(), so the reset is registered a single
      // time.
      core::register_reset(&reset_state);
      return *made;
    }
  }  // namespace

  state_t &state() {
    static state_t &current = make_state();
    return current;
  }

  settings_t current_settings() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    return current.settings;
  }

  void set_settings(const settings_t &settings) {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    current.settings = settings;
  }

  recorded_t recorded() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    return current.recorded;
  }

  bool wait_for_producers(std::chrono::milliseconds limit) {
    auto &current = state();
    std::unique_lock lock {current.mutex};
    // Waiting releases the mutex so other threads can change the count; false means the limit
    // passed with producers still running.
    return current.producer_ended.wait_for(lock, limit, [&] {
      return current.recorded.pools_running == 0;
    });
  }

  void deliver_frames(int count) {
    // Strong references keep the pools alive once the lock is dropped; expired ones are skipped.
    std::vector<std::shared_ptr<pool_core_t>> pools;
    {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      for (const auto &weak : current.running_pools) {
        if (auto pool = weak.lock()) {
          pools.push_back(std::move(pool));
        }
      }
    }
    // Called without the state mutex, since this blocks until the producer thread is done, and a
    // record() or current_settings() there would deadlock. With two pools and a count of 3, the
    // second starts after the first's 3 frames.
    for (const auto &pool : pools) {
      pool->deliver_on_request(count);
    }
  }
}  // namespace winsim::wgc
