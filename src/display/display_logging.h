/**
 * @file src/display/display_logging.h
 * @brief The display library's messages in the host's log.
 */
#pragma once

namespace logging {
  /**
   * @brief Set the display library's minimum level (the host's minimum level
   *        clamped to 0..5, so 6 "none" keeps only fatal) and route its
   *        messages, unchanged, to the host's logger of the same rank.
   *
   * Start-up calls it just before starting the log sink.
   */
  void setup_quorvant_logging(int min_log_level);
}  // namespace logging
