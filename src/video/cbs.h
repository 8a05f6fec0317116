/**
 * @file src/video/cbs.h
 * @brief Reading and rewriting the parameter sets of an encoder's first packet.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>

struct AVCodecContext;

namespace cbs {
  /** A parameter set as the encoder wrote it (`old`) and rewritten (`_new`), each with its start code. */
  struct nal_pair_t {
    std::string old;
    std::string _new;
  };

  /**
   * @brief Whether the packet's sequence parameter set carries VUI: for HEVC
   *        the one its first picture refers to, for H.264 the first one.
   * @param video_format 0 H.264, 1 HEVC.
   * @return false also when the packet cannot be read (logged).
   */
  bool sps_has_vui(std::string_view packet, int video_format);

  /** The packet's SPS and its rewrite with the context's colour description; empty when not readable (logged). */
  nal_pair_t rewrite_h264_sps(AVCodecContext *context, std::string_view packet);

  /**
   * @brief The VPS and SPS that the packet's first picture refers to, each with
   *        its rewrite: entry 4 of the general profile compatibility flags set,
   *        and in the SPS the context's colour description, range, the VPS's
   *        timing and bitstream restrictions in place of the encoder's VUI.
   * @return {VPS pair, SPS pair}; all empty when the packet is not readable (logged).
   */
  std::pair<nal_pair_t, nal_pair_t> rewrite_hevc_vps_sps(AVCodecContext *context, std::string_view packet);
}  // namespace cbs
