#pragma once

#include <chrono>
#include <thread>

namespace test_support {
  /**
   * Waits until `condition` holds, checking it every few milliseconds.
   * The patience is only reached when something is broken; a loaded machine
   * (sanitizers, parallel tests) still finishes well within it.
   */
  template<class condition_t>
  bool eventually(condition_t condition, std::chrono::milliseconds patience = std::chrono::seconds {10}) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {5});
    }
    return true;
  }
}  // namespace test_support
