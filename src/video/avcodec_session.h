/**
 * @file src/video/avcodec_session.h
 * @brief Encode sessions on FFmpeg encoders: opening, and the operations of
 *        the encode loop, encoding one frame into the packet queue among them.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "src/core/thread_safe.h"
#include "src/video/encoder.h"
#include "src/video/video_packet.h"

struct AVCodecContext;

namespace video {
  /** An open FFmpeg encoder, its encode device and its parameter-set replacements. */
  class avcodec_encode_session_t: public encode_session_t {
  public:
    avcodec_encode_session_t(AVCodecContext *codec_context, std::unique_ptr<platf::avcodec_encode_device_t> device, int rewrite_mode);
    /** Drains the encoder, then frees the context and the device. */
    ~avcodec_encode_session_t() override;

    int convert(platf::img_t &img) override;
    void request_idr_frame() override;
    void request_normal_frame() override;
    void invalidate_ref_frames(std::int64_t first_frame, std::int64_t last_frame) override;
    /** Sends the device's frame and posts every packet the encoder yields; -1 when the frame was refused, else 0 or a negative FFmpeg error code. */
    int encode(std::int64_t frame_nr, safe::queue_t<packet_t> &packets, void *channel_data, std::optional<std::chrono::steady_clock::time_point> frame_timestamp) override;

    AVCodecContext *codec_context;
    std::unique_ptr<platf::avcodec_encode_device_t> device;
    /** Fixed after the first packet; shared by every packet of the session. */
    std::shared_ptr<const packet_raw_t::replacement_list_t> replacements;
    /** 0 none pending, 1 rewrite the H.264 SPS, 2 the HEVC VPS and SPS. */
    int rewrite_mode;
  };

  using packet_queue_t = safe::queue_post_t<packet_t>;

  /**
   * @brief Opens an FFmpeg encoder for the stream on the descriptor's codec.
   *        A device with `data` is taken from the caller; otherwise the
   *        caller keeps it and the session makes a software device.
   * @return none on failure (logged).
   */
  std::unique_ptr<avcodec_encode_session_t> open_avcodec_session(platf::display_t *display, encoder_t &encoder, const config_t &config, int width, int height, std::unique_ptr<platf::avcodec_encode_device_t> &device);
}  // namespace video
