/**
 * @file src/display/display_logging.cpp
 * @brief The bridge from the display library's logger to the host's loggers.
 */
#include "src/display/display_logging.h"

#include <algorithm>
#include <string>

#include "display_library/logging.h"
#include "src/core/logging.h"

namespace logging {
  namespace {
    void forward_display_message(display_device::Logger::LogLevel level, const std::string &message) {
      auto *const logger = logger_of_rank(static_cast<int>(level));
      if (!logger) {
        return;
      }
      BOOST_LOG(*logger) << message;
    }
  }  // namespace

  void setup_quorvant_logging(int min_log_level) {
    auto &display_logger = display_device::Logger::get();
    display_logger.setLogLevel(static_cast<display_device::Logger::LogLevel>(std::clamp(min_log_level, 0, 5)));
    display_logger.setCustomCallback(&forward_display_message);
  }
}  // namespace logging
