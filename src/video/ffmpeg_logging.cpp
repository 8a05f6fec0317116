/**
 * @file src/video/ffmpeg_logging.cpp
 * @brief The bridge from FFmpeg's log callback to the host's loggers.
 */
#include "src/video/ffmpeg_logging.h"

#include "src/core/logging.h"

extern "C" {
#include <libavutil/log.h>
}

namespace logging {
  namespace {
    // FFmpeg's formatter puts its context prefix only at the start of a line.
    // Each thread tracks its own line start, so pieces from different threads
    // cannot take each other's prefix away.
    thread_local int ffmpeg_line_start = 1;

    severity_logger_t &logger_for_ffmpeg_level(int level) {
      if (level <= AV_LOG_ERROR) {
        return error;
      }
      if (level <= AV_LOG_WARNING) {
        return warning;
      }
      if (level <= AV_LOG_INFO) {
        return info;
      }
      if (level <= AV_LOG_VERBOSE) {
        return debug;
      }
      return verbose;
    }
  }  // namespace

  void setup_ffmpeg_logging(int min_log_level) {
    av_log_set_level(min_log_level <= 0 ? AV_LOG_DEBUG : AV_LOG_QUIET);
    av_log_set_callback(&av_log_callback);
  }

  void av_log_callback(void *context, int level, const char *format, va_list arguments) {
    char line[1024];
    av_log_format_line(context, level, format, arguments, line, sizeof(line), &ffmpeg_line_start);
    BOOST_LOG(logger_for_ffmpeg_level(level)) << line;
  }
}  // namespace logging
