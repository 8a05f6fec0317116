/**
 * @file src/core/host_clock.cpp
 * @brief The selectable "now" of the host.
 */
#include "src/core/host_clock.h"

#include <atomic>

namespace host_clock {
  namespace {
    std::atomic<source_fn_t> selected_source {nullptr};
  }  // namespace

  time_point now() {
    const auto source = selected_source.load(std::memory_order_acquire);
    return source ? source() : std::chrono::steady_clock::now();
  }

  void set_source(source_fn_t source) {
    selected_source.store(source, std::memory_order_release);
  }
}  // namespace host_clock
