/**
 * @file src/video/nvenc_session.cpp
 * @brief The direct NVENC encode session and its frames.
 */
#include "src/video/nvenc_session.h"

#include "src/core/logging.h"

namespace video {
  nvenc_encode_session_t::nvenc_encode_session_t(std::unique_ptr<platf::nvenc_encode_device_t> encode_device):
      device {std::move(encode_device)} {
  }

  // Without a device this gives -1, which trial_encode treats as a failed trial.
  int nvenc_encode_session_t::convert(platf::img_t &img) {
    return device ? device->convert(img) : -1;
  }

  void nvenc_encode_session_t::request_idr_frame() {
    force_idr = true;
  }

  // Withdraws a request that no frame has used yet.
  void nvenc_encode_session_t::request_normal_frame() {
    force_idr = false;
  }

  // Without a device or encoder nothing happens and no IDR frame is requested. When the encoder
  // succeeds, an earlier IDR request stays in place.
  void nvenc_encode_session_t::invalidate_ref_frames(std::int64_t first_frame, std::int64_t last_frame) {
    if (device && device->nvenc && !device->nvenc->invalidate_refs(static_cast<std::uint64_t>(first_frame), static_cast<std::uint64_t>(last_frame))) {
      force_idr = true;
    }
  }

  nvenc::encoded_frame nvenc_encode_session_t::encode_frame(std::uint64_t frame_index) {
    if (!device || !device->nvenc) {
      return {};
    }
    auto frame = device->nvenc->encode(frame_index, force_idr);
    // The request covers one encode call and is cleared whatever that call returned. The early
    // return above leaves it pending.
    force_idr = false;
    return frame;
  }

  int nvenc_encode_session_t::encode(std::int64_t frame_index, safe::queue_t<packet_t> &packets, void *channel_data, std::optional<std::chrono::steady_clock::time_point> frame_timestamp) {
    auto encoded = encode_frame(static_cast<std::uint64_t>(frame_index));
    if (encoded.data.empty()) {
      BOOST_LOG(error) << "NvENC returned empty packet";
      return -1;
    }
    // A mismatch is logged but the frame is still sent, and the packet carries the encoder's
    // index, not the caller's.
    if (encoded.frame_index != static_cast<std::uint64_t>(frame_index)) {
      BOOST_LOG(error) << "NvENC frame index mismatch " << frame_index << ' ' << encoded.frame_index;
    }
    // This moves the data out of `encoded`; the lines below may read just its other fields.
    auto packet = std::make_unique<packet_raw_generic>(std::move(encoded.data), static_cast<std::int64_t>(encoded.frame_index), encoded.idr);
    packet->session_ref = channel_data;
    packet->first_after_invalidation = encoded.first_after_invalidation;
    packet->capture_time = frame_timestamp;
    packets.push(std::move(packet));
    return 0;
  }
}  // namespace video
