/**
 * @file src/video/nvenc_session.h
 * @brief The direct NVENC encoder behind the encode-session interface, and
 *        encoding one of its frames onto "video_packets". The encoder is
 *        reached through the encode device's `nvenc::frame_encoder_t`, so
 *        this generic code never sees NVENC's own headers.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "src/core/thread_safe.h"
#include "src/platform/capture.h"
#include "src/video/video_packet.h"

namespace video {
  /** An open NVENC encoder: the device that converts images into its input, and the IDR request. */
  class nvenc_encode_session_t final: public encode_session_t {
  public:
    explicit nvenc_encode_session_t(std::unique_ptr<platf::nvenc_encode_device_t> encode_device);

    int convert(platf::img_t &img) override;
    void request_idr_frame() override;
    void request_normal_frame() override;
    /** Asks for an IDR frame when the encoder cannot stop referencing the lost frames. */
    void invalidate_ref_frames(std::int64_t first_frame, std::int64_t last_frame) override;
    /** Encodes frame `frame_index` and posts it on `packets`; 0, or -1 when NVENC returned nothing. */
    int encode(std::int64_t frame_index, safe::queue_t<packet_t> &packets, void *channel_data, std::optional<std::chrono::steady_clock::time_point> frame_timestamp) override;

    bool idr_forced() const {
      return force_idr;
    }

  private:
    /** Encodes the current input; empty without an encoder or on failure. Clears the IDR request. */
    nvenc::encoded_frame encode_frame(std::uint64_t frame_index);

    std::unique_ptr<platf::nvenc_encode_device_t> device;
    bool force_idr = false;
  };
}  // namespace video
