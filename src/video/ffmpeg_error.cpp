/**
 * @file src/video/ffmpeg_error.cpp
 * @brief FFmpeg's text for an error code.
 */
#include "src/video/ffmpeg_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace video {
  std::string av_error_text(int status) {
    char text[64] {};
    av_strerror(status, text, sizeof(text));
    return text;
  }
}  // namespace video
