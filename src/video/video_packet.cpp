/**
 * @file src/video/video_packet.cpp
 * @brief The two kinds of frame record.
 */
#include "src/video/video_packet.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace video {
  packet_raw_avcodec::packet_raw_avcodec():
      av_packet {av_packet_alloc()} {
  }

  packet_raw_avcodec::~packet_raw_avcodec() {
    av_packet_free(&av_packet);
  }

  bool packet_raw_avcodec::is_idr() {
    return (av_packet->flags & AV_PKT_FLAG_KEY) != 0;
  }

  std::int64_t packet_raw_avcodec::frame_index() {
    return av_packet->pts;
  }

  std::uint8_t *packet_raw_avcodec::data() {
    return av_packet->data;
  }

  std::int64_t packet_raw_avcodec::data_size() {
    return av_packet->size;
  }

  packet_raw_generic::packet_raw_generic(std::vector<std::uint8_t> &&frame_data, std::int64_t frame_index, bool idr):
      frame_data {std::move(frame_data)},
      index {frame_index},
      idr {idr} {
  }

  bool packet_raw_generic::is_idr() {
    return idr;
  }

  std::int64_t packet_raw_generic::frame_index() {
    return index;
  }

  std::uint8_t *packet_raw_generic::data() {
    return frame_data.data();
  }

  std::int64_t packet_raw_generic::data_size() {
    return static_cast<std::int64_t>(frame_data.size());
  }
}  // namespace video
