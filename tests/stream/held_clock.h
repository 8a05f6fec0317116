/**
 * @file tests/stream/held_clock.h
 * @brief The host's clock held still for a test, and counting log lines:
 *        what the rate-limited log tests of the streaming side share.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "src/core/host_clock.h"

namespace test_support {
  /** How often `line` stands in `text`. */
  inline std::size_t count_of(const std::string &text, const std::string &line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    return count;
  }

  /** Holds the host's clock still while it lives; `advance` moves it. */
  class held_clock_t {
  public:
    held_clock_t() {
      held_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      host_clock::set_source(now);
    }

    ~held_clock_t() {
      host_clock::set_source(nullptr);
    }

    held_clock_t(const held_clock_t &) = delete;
    held_clock_t &operator=(const held_clock_t &) = delete;

    void advance(std::chrono::nanoseconds step) {
      held_ns += step.count();
    }

  private:
    static host_clock::time_point now() {
      return host_clock::time_point {std::chrono::nanoseconds {held_ns.load()}};
    }

    static inline std::atomic<std::int64_t> held_ns {0};
  };
}  // namespace test_support
