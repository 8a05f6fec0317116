/**
 * @file src/video/video_capabilities.h
 * @brief The parameters of one requested video stream, and what the last
 *        encoder probe found, as the host reports it to clients.
 *
 * The probe results are written by the encoder probe and read by the
 * GameStream host's server threads and the RTSP handshake at any time; each
 * value is atomic on its own, so one reader may combine values from before
 * and after a probe.
 */
#pragma once

#include <array>
#include <atomic>

namespace video {
  /**
   * @brief One client's requested video stream, as ANNOUNCE describes it;
   *        passed by value, each session keeping its own copy.
   */
  struct config_t {
    int width;
    int height;
    /** Frames per second the client asked for. */
    int framerate;
    /** The client display's refresh rate times 100; 0 when not given or not usable. */
    int framerateX100;
    /** Target bitrate in kbit/s. */
    int bitrate;
    int slicesPerFrame;
    /** Largest number of reference frames the client accepts; 0 lets the encoder choose. */
    int numRefFrames;
    /** Bit 0: full range; the value shifted right by one: 0 Rec. 601, 1 Rec. 709, 2 Rec. 2020. */
    int encoderCscMode;
    /** 0 H.264, 1 HEVC, 2 AV1. */
    int videoFormat;
    /** 0 SDR (8-bit), 1 HDR (10-bit). */
    int dynamicRange;
    /** 0 4:2:0, 1 4:4:4. */
    int chromaSamplingType;
    /** 1 when the client asks for intra refresh. */
    int enableIntraRefresh;
  };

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
