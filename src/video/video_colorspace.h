/**
 * @file src/video/video_colorspace.h
 * @brief The colour description of one video stream, chosen when an encode
 *        device is created and stored in it.
 */
#pragma once

#include "src/platform/video_types.h"

namespace video {
  /** FFmpeg colour values of a stream (H.273 code points) and the swscale colour space. */
  struct ffmpeg_colour_t {
    int primaries;
    int transfer;
    int matrix;
    int range;
    int sws_colorspace;
  };

  /** The stream's colour space from the client's request and the display's HDR state; never fails. */
  stream_colorspace_t colorspace_from_client(const config_t &config, bool hdr_display);

  /** True exactly for Rec. 2020 with the PQ transfer. */
  bool is_hdr_colorspace(const stream_colorspace_t &colorspace);

  ffmpeg_colour_t avcodec_colorspace_for(const stream_colorspace_t &colorspace);

  /** The name printed after "Color coding: ". */
  const char *colorspace_log_name(color_standard_e colorspace);
}  // namespace video
