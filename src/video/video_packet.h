/**
 * @file src/video/video_packet.h
 * @brief What crosses from video encoding to the streaming session: one
 *        record per encoded frame, the display's HDR state, and the
 *        interface every encoder is driven through.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/thread_safe.h"
#include "src/platform/capture.h"

struct AVPacket;

namespace video {
  /**
   * @brief One encoded frame. Owned through a unique pointer from the encode
   *        loop to the packetiser, which frees it after sending.
   */
  struct packet_raw_t {
    /** One byte-sequence replacement applied to IDR frames: `old` becomes `_new`. */
    struct replace_t {
      std::string_view old;
      std::string_view _new;
    };

    /**
     * @brief An immutable list of replacements that owns the bytes its views
     *        point at; shared by every packet of a session, so the bytes live
     *        until the last packet is gone.
     */
    struct replacement_list_t {
      std::vector<std::string> bytes;
      std::vector<replace_t> entries;
    };

    virtual ~packet_raw_t() = default;
    virtual bool is_idr() = 0;
    virtual std::int64_t frame_index() = 0;
    virtual std::uint8_t *data() = 0;
    virtual std::int64_t data_size() = 0;

    /** Applied to IDR frames; none for encoders that write complete parameter sets. */
    std::shared_ptr<const replacement_list_t> replacements;
    /** The streaming session the frame belongs to. */
    void *session_ref = nullptr;
    bool first_after_invalidation = false;
    /** Capture time of the image; empty when the frame repeats earlier input. */
    std::optional<std::chrono::steady_clock::time_point> capture_time;
  };

  /** A frame from an FFmpeg encoder; owns its `AVPacket`. */
  struct packet_raw_avcodec: packet_raw_t {
    packet_raw_avcodec();
    ~packet_raw_avcodec() override;
    bool is_idr() override;
    std::int64_t frame_index() override;
    std::uint8_t *data() override;
    std::int64_t data_size() override;

    AVPacket *av_packet;
  };

  /** A frame held as plain bytes. */
  struct packet_raw_generic: packet_raw_t {
    packet_raw_generic(std::vector<std::uint8_t> &&frame_data, std::int64_t frame_index, bool idr);
    bool is_idr() override;
    std::int64_t frame_index() override;
    std::uint8_t *data() override;
    std::int64_t data_size() override;

    std::vector<std::uint8_t> frame_data;
    std::int64_t index;
    bool idr;
  };

  using packet_t = std::unique_ptr<packet_raw_t>;

  /** The display's HDR state for one session; created zeroed. */
  struct hdr_info_raw_t {
    bool enabled = false;
    platf::hdr_metadata_t metadata {};
  };

  using hdr_info_t = std::unique_ptr<hdr_info_raw_t>;

  /** One open encoder for one stream; used by one thread at a time. */
  struct encode_session_t {
    virtual ~encode_session_t() = default;
    /** Hands a captured image to the encoder input; 0 on success. */
    virtual int convert(platf::img_t &img) = 0;
    virtual void request_idr_frame() = 0;
    virtual void request_normal_frame() = 0;
    /** The client lost frames first to last: stop referencing them or make the next frame an IDR frame. */
    virtual void invalidate_ref_frames(std::int64_t first_frame, std::int64_t last_frame) = 0;

    /**
     * @brief Encodes the current input as frame `frame_nr` and posts what the
     *        encoder yields on `packets`, each packet carrying `channel_data`
     *        and, when it is that frame's, the capture time.
     * @return 0, or negative when the encoder failed.
     */
    virtual int encode(std::int64_t frame_nr, safe::queue_t<packet_t> &packets, void *channel_data, std::optional<std::chrono::steady_clock::time_point> frame_timestamp) = 0;
  };
}  // namespace video
