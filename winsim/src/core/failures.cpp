/**
 * @file winsim/src/core/failures.cpp
 * @brief One table of injected failures for every model, and the list of
 *        model resets behind `winsim::reset_all`.
 */
#include "core/failures.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winsim/core.h"

namespace winsim::core {
  namespace {
    // An injected error and how many more calls will receive it. An entry stays in the table only
    // while `remaining` is above zero.
    struct pending_failure_t {
      std::uint32_t error;
      int remaining;
    };

    struct failure_table_t {
      std::mutex mutex;
      // The transparent comparator lets `take_failure` search with a `string_view` without
      // building a string on each call.
      std::map<std::string, pending_failure_t, std::less<>> pending;
      std::vector<void (*)()> resets;
    };

    failure_table_t &table() {
      static failure_table_t state;
      return state;
    }
  }  // namespace

  std::uint32_t take_failure(std::string_view function) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    auto found = state.pending.find(function);
    if (found == state.pending.end()) {
      return 0;
    }
    // Copied first, because erasing the entry destroys it. With a count of 2, the first call
    // leaves 1 and the second reaches 0 and removes the entry.
    auto error = found->second.error;
    if (--found->second.remaining <= 0) {
      state.pending.erase(found);
    }
    return error;
  }

  void register_reset(void (*reset)()) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    if (std::find(state.resets.begin(), state.resets.end(), reset) == state.resets.end()) {
      state.resets.push_back(reset);
    }
  }
}  // namespace winsim::core

namespace winsim {
  void fail_next(std::string_view function, std::uint32_t error, int count) {
    auto &state = core::table();
    std::lock_guard lock {state.mutex};
    // Error 0 cancels like a zero count does, since `take_failure` uses 0 for "nothing pending".
    if (error == 0 || count <= 0) {
      state.pending.erase(std::string {function});
      return;
    }
    // Replaces an earlier injection for the function; counts do not add up.
    state.pending.insert_or_assign(std::string {function}, core::pending_failure_t {error, count});
  }

  void reset_all() {
    std::vector<void (*)()> resets;
    {
      auto &state = core::table();
      std::lock_guard lock {state.mutex};
      state.pending.clear();
      // Works on a copy, so a reset registered while the loop runs waits for the next `reset_all`.
      resets = state.resets;
    }
    // Outside the lock: a reset may itself consult the failure table.
    for (auto reset : resets) {
      reset();
    }
  }
}  // namespace winsim
