/**
 * @file src/video/ffmpeg_logging.h
 * @brief FFmpeg's messages in the host's log.
 */
#pragma once

#include <cstdarg>

namespace logging {
  /**
   * @brief Set FFmpeg's own level (debug for a minimum level of 0 or less,
   *        quiet otherwise) and route its messages to the host's loggers.
   *
   * Start-up calls it just before starting the log sink.
   */
  void setup_ffmpeg_logging(int min_log_level);

  /**
   * @brief FFmpeg's log callback: formats the message and writes it to the
   *        logger matching FFmpeg's level (error, warning, info, debug for
   *        FFmpeg's verbose, verbose for its debug and trace).
   */
  void av_log_callback(void *context, int level, const char *format, va_list arguments);
}  // namespace logging
