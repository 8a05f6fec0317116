/**
 * @file src/core/rate_limited_log.cpp
 * @brief The rate-limited log line.
 */
#include "src/core/rate_limited_log.h"

#include <utility>

namespace logging {
  rate_limited_log_t::rate_limited_log_t(severity_logger_t &logger, std::string prefix, std::chrono::seconds interval, now_fn_t now):
      logger_ {logger},
      prefix_ {std::move(prefix)},
      interval_ {interval},
      now_ {std::move(now)} {
  }

  // Decides under the lock but writes after releasing it, so slow logging does not hold up other
  // callers.
  void rate_limited_log_t::occurred(std::string_view detail) {
    std::uint64_t held_back = 0;
    {
      std::lock_guard lock {mutex_};
      const auto now = now_();
      // The first occurrence finds no earlier line and is written. With 10 seconds, a line at 0
      // and events at 3 and 7, the event at 10 reports 2 more.
      if (last_line_ && now - *last_line_ < interval_) {
        ++held_back_;
        return;
      }
      last_line_ = now;
      held_back = std::exchange(held_back_, 0);
    }
    if (held_back == 0) {
      BOOST_LOG(logger_) << prefix_ << detail;
      return;
    }
    BOOST_LOG(logger_) << prefix_ << detail << " (and " << held_back << " more within " << interval_.count() << " seconds of the previous line)";
  }
}  // namespace logging
