/**
 * @file src/core/rate_limited_log.h
 * @brief A log line for an event that may repeat without limit (a refused
 *        client, say): written at most once per interval, with a count of
 *        the occurrences held back.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/logging.h"

namespace logging {
  /** Shortest time between two lines of a failure that may repeat without end. */
  inline constexpr std::chrono::seconds repeated_failure_log_interval {10};

  /**
   * @brief Writes "<prefix><detail>" for an occurrence when no line was
   *        written in the last interval, else only counts it.
   *
   * The line that follows held-back occurrences ends with " (and N more
   * within S seconds of the previous line)". Held-back occurrences are reported by the next
   * line only: nothing is written when the event stops. Any thread may call.
   */
  class rate_limited_log_t {
  public:
    using time_point_t = std::chrono::steady_clock::time_point;
    /** The time source: the steady clock, or a test's own clock. */
    using now_fn_t = std::function<time_point_t()>;

    rate_limited_log_t(severity_logger_t &logger, std::string prefix, std::chrono::seconds interval, now_fn_t now = &std::chrono::steady_clock::now);

    /** One occurrence; `detail` completes the line when one is written. */
    void occurred(std::string_view detail);

  private:
    severity_logger_t &logger_;
    const std::string prefix_;
    const std::chrono::seconds interval_;
    const now_fn_t now_;

    std::mutex mutex_;
    std::optional<time_point_t> last_line_;
    std::uint64_t held_back_ = 0;
  };
}  // namespace logging
