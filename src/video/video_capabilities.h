/**
 * @file src/video/video_capabilities.h
 * @brief What the last encoder probe found, as the host reports it to
 *        clients; the parameters of one requested video stream come with it
 *        from src/platform/video_types.h.
 *
 * The probe results are written by the encoder probe and read by the
 * GameStream host's server threads and the RTSP handshake at any time; each
 * value is atomic on its own, so one reader may combine values from before
 * and after a probe.
 */
#pragma once

#include <array>
#include <atomic>

#include "src/platform/video_types.h"

namespace video {
  /** 0 before any probe, 1 HEVC not offered, 2 8-bit HEVC, 3 8- and 10-bit HEVC. */
  inline std::atomic<int> active_hevc_mode {0};

  /** The same for AV1. */
  inline std::atomic<int> active_av1_mode {0};

  /** Whether the selected encoder can invalidate reference frames on request. */
  inline std::atomic<bool> last_probe_rfi_support {false};

  /** Index of each codec in `last_probe_yuv444_support`. */
  enum codec_index_e : int {
    h264_index = 0,
    hevc_index = 1,
    av1_index = 2,
  };

  /** Whether the last probe found 4:4:4 encoding working, for H.264, HEVC and AV1. */
  inline std::array<std::atomic<bool>, 3> last_probe_yuv444_support {};
}  // namespace video
