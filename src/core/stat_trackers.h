/**
 * @file src/core/stat_trackers.h
 * @brief Periodic minimum/maximum/average lines for per-frame measurements,
 *        and the number formats of statistics lines.
 */
#pragma once

#include "src/core/logging.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/format.hpp>

namespace stat_format {
  /** @brief A new format object for "%1$.2f": 2.5 gives "2.50". */
  boost::format two_decimals();

  /** @brief A new format object for "%1$.1f". */
  boost::format one_decimal();
}  // namespace stat_format

namespace logging {
  /**
   * @brief Collects samples of one measurement and writes one line with their
   *        minimum, maximum and average at most once per interval:
   *        "<message> (min/max/avg): 0.50ms/3.00ms/1.58ms".
   *
   * A line is written only when a sample arrives after the interval has run
   * out; that sample opens the next window. A window without samples writes
   * nothing, and an unwritten window is dropped on destruction. Holds no lock:
   * feed each instance from one thread. `Clock` is replaceable for tests.
   */
  template <typename T, typename Clock = std::chrono::steady_clock>
  class min_max_avg_periodic_logger {
  public:
    /** @brief Enabled when a record on `logger` passes the log's minimum level now. */
    min_max_avg_periodic_logger(severity_logger_t &logger, std::string message, std::string units, std::int64_t interval_seconds):
        min_max_avg_periodic_logger(logger, std::move(message), std::move(units), interval_seconds, logging::is_enabled(logger)) {
    }

    /** @brief With the enabled flag chosen by the caller; a disabled logger never collects or writes. */
    min_max_avg_periodic_logger(severity_logger_t &logger, std::string message, std::string units, std::int64_t interval_seconds, bool enabled):
        logger_ {logger},
        message_ {std::move(message)},
        units_ {std::move(units)},
        interval_ {interval_seconds},
        enabled_ {enabled},
        last_time_ {Clock::now()} {
    }

    /** @brief Add a sample, first writing the previous window's line when its interval has passed. */
    void collect_and_log(const T &value) {
      if (!enabled_) {
        return;
      }
      if (count_ > 0) {
        if (last_time_ + interval_ < Clock::now()) {
          write_line();
          reset();
        }
      } else {
        last_time_ = Clock::now();
      }
      ++count_;
      const auto sample = static_cast<double>(value);
      if (sample < minimum_) {
        minimum_ = sample;
      }
      if (sample > maximum_) {
        maximum_ = sample;
      }
      total_ += sample;
    }

    /** @brief Drop the current window's samples and start a new window now. */
    void reset() {
      if (!enabled_) {
        return;
      }
      last_time_ = Clock::now();
      minimum_ = std::numeric_limits<double>::max();
      maximum_ = std::numeric_limits<double>::lowest();
      total_ = 0;
      count_ = 0;
    }

    [[nodiscard]] bool is_enabled() const {
      return enabled_;
    }

  private:
    void write_line() {
      auto number = stat_format::two_decimals();
      const auto text = [&number](double value) {
        return (number % value).str();
      };
      BOOST_LOG(logger_) << message_ << " (min/max/avg): "
                         << text(minimum_) << units_ << '/'
                         << text(maximum_) << units_ << '/'
                         << text(total_ / count_) << units_;
    }

    severity_logger_t &logger_;
    std::string message_;
    std::string units_;
    std::chrono::seconds interval_;
    bool enabled_;
    typename Clock::time_point last_time_;
    double minimum_ = std::numeric_limits<double>::max();
    double maximum_ = std::numeric_limits<double>::lowest();
    double total_ = 0;
    std::uint32_t count_ = 0;
  };

  /**
   * @brief Measures the time between `mark_start` and `mark_end_and_log` in
   *        milliseconds and logs it through a periodic "ms" statistics line.
   */
  template <typename Clock = std::chrono::steady_clock>
  class basic_elapsed_time_logger {
  public:
    basic_elapsed_time_logger(severity_logger_t &logger, std::string message, std::int64_t interval_seconds):
        start_ {Clock::now()},
        stats_ {logger, std::move(message), "ms", interval_seconds} {
    }

    basic_elapsed_time_logger(severity_logger_t &logger, std::string message, std::int64_t interval_seconds, bool enabled):
        start_ {Clock::now()},
        stats_ {logger, std::move(message), "ms", interval_seconds, enabled} {
    }

    void mark_start() {
      if (stats_.is_enabled()) {
        start_ = Clock::now();
      }
    }

    /** @brief Collect the time since the last `mark_start`; the start point stays. */
    void mark_end_and_log() {
      if (!stats_.is_enabled()) {
        return;
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
      stats_.collect_and_log(static_cast<double>(elapsed.count()) / 1'000'000);
    }

    [[nodiscard]] bool is_enabled() const {
      return stats_.is_enabled();
    }

  private:
    typename Clock::time_point start_;
    min_max_avg_periodic_logger<double, Clock> stats_;
  };

  using elapsed_time_logger = basic_elapsed_time_logger<>;
}  // namespace logging
