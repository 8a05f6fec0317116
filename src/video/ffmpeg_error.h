/**
 * @file src/video/ffmpeg_error.h
 * @brief FFmpeg's text for an error code, as failure lines end with it.
 */
#pragma once

#include <string>

namespace video {
  /** `av_strerror` of `status` into a 64-byte buffer. */
  std::string av_error_text(int status);
}  // namespace video
