/**
 * @file src/video/video_colorspace.h
 * @brief The colour description of one video stream, chosen when an encode
 *        device is created and stored in it.
 */
#pragma once

namespace video {
  enum class color_standard_e : int {
    rec601 = 0,  ///< Rec. 601, SDR
    rec709 = 1,  ///< Rec. 709, SDR
    rec2020_sdr = 2,  ///< Rec. 2020 primaries, matrix and transfer, 10-bit SDR
    rec2020_pq = 3,  ///< Rec. 2020 with the SMPTE ST 2084 (PQ) transfer, HDR
  };

  struct stream_colorspace_t {
    color_standard_e colorspace;
    bool full_range;  ///< full (0..255, 0..1023) rather than limited sample range
    int bit_depth;  ///< 8 or 10
  };
}  // namespace video
