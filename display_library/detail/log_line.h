/**
 * @file display_library/detail/log_line.h
 * @brief The default output line of the display library's logger.
 */
#pragma once

#include "display_library/logging.h"

#include <chrono>
#include <string>

namespace display_device::detail {
  /**
   * @brief "[YYYY-MM-DD HH:MM:SS.mmm] " in local time, the level's
   *        nine-character tag (none for a value outside the six levels) and
   *        the message, without a line end.
   *
   * A time that cannot be converted to local time prints with every calendar
   * field zero.
   */
  std::string formatLogLine(Logger::LogLevel level, const std::string &message, std::chrono::system_clock::time_point time);
}  // namespace display_device::detail
