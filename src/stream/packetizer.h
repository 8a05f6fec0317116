/**
 * @file src/stream/packetizer.h
 * @brief Turning encoded video frames and Opus packets into the datagrams
 *        clients decode: the wire records, the per-frame and per-packet
 *        work as plain functions, and the sink they hand datagrams to.
 *
 * The broadcast threads call these functions with a sink that sends on the
 * session's UDP socket; tests and the benchmark pass sinks of their own.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "src/core/rate_limited_log.h"
#include "src/core/stat_trackers.h"
#include "src/platform/common.h"
#include "src/stream/session.h"
#include "src/video/video_packet.h"

struct fec_rs_t;

namespace platf {
  class high_precision_timer;
}  // namespace platf

namespace stream {
  inline constexpr std::uint8_t FRAME_KIND_NORMAL = 1;
  inline constexpr std::uint8_t FRAME_KIND_IDR = 2;
  inline constexpr std::uint8_t FRAME_KIND_AFTER_RFI = 5;

  inline constexpr std::uint8_t PACKET_FLAG_PIC_DATA = 0x01;
  inline constexpr std::uint8_t PACKET_FLAG_END_OF_FRAME = 0x02;
  inline constexpr std::uint8_t PACKET_FLAG_START_OF_FRAME = 0x04;

  /** Payload types of audio data and audio parity packets. */
  inline constexpr std::uint8_t AUDIO_DATA_PAYLOAD_TYPE = 97;
  inline constexpr std::uint8_t AUDIO_FEC_PAYLOAD_TYPE = 127;

  /** Data and parity packets of one audio FEC group. */
  inline constexpr int audio_fec_data_shards = 4;
  inline constexpr int audio_fec_parity_shards = 2;

  /** Packets one video FEC block may hold, data and parity together. */
  inline constexpr int max_fec_block_packets = 255;
  /** Largest packet count the 10-bit fields of the FEC info word can carry. */
  inline constexpr int max_block_packets = 1023;
  inline constexpr int max_fec_blocks = 4;

  /** Rate of the video datagrams of all sessions together, in kbit/s. */
  inline constexpr std::int64_t video_pacing_kbps = 800000;

  /** Packet sizes the packetiser can work with (block size 33 to 100000 bytes). */
  inline constexpr int min_packet_size = 17;
  inline constexpr int max_packet_size = 99984;

#pragma pack(push, 1)
  /** The 8 bytes ahead of a frame's bytes; little-endian. */
  struct frame_prefix_t {
    std::uint8_t headerType;
    std::uint16_t frameProcessingLatency;
    std::uint8_t frameType;
    std::uint16_t lastPayloadLen;
    std::uint16_t unknown;
  };

  /** Bytes 16-31 of a video packet; little-endian. */
  struct video_packet_header_t {
    std::uint32_t packetIndex;
    std::uint32_t frameIndex;
    std::uint8_t flags;
    std::uint8_t reserved;
    std::uint8_t multiFecFlags;
    std::uint8_t multiFecBlocks;
    std::uint32_t fecInfo;
  };

  /** The 16-byte RTP part of a video packet: the RTP header and 4 reserved bytes. */
  struct video_rtp_header_t {
    rtp_header_t rtp;
    std::uint8_t reserved[4];
  };

  /** Ahead of each encrypted video packet. */
  struct video_crypto_prefix_t {
    std::uint8_t iv[12];
    std::uint32_t frameNumber;
    std::uint8_t tag[16];
  };
#pragma pack(pop)
  static_assert(sizeof(frame_prefix_t) == 8);
  static_assert(sizeof(video_packet_header_t) == 16);
  static_assert(sizeof(video_rtp_header_t) == 16);
  static_assert(sizeof(video_crypto_prefix_t) == 32);

  /** Bytes of the RTP part and the video packet header ahead of each payload. */
  inline constexpr std::size_t video_headers_bytes = sizeof(video_rtp_header_t) + sizeof(video_packet_header_t);

  /**
   * @brief Head and body laid end to end and cut into slices of
   *        `slice_size` bytes (the last one shorter), each preceded by
   *        `gap_size` zero bytes. Empty for an empty concatenation.
   */
  std::vector<std::uint8_t> split_with_gaps(std::size_t gap_size, std::size_t slice_size, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

  /**
   * @brief As `split_with_gaps`, into `out`: its contents are replaced (gaps
   *        written as zeros) and its capacity is kept, so a buffer reused
   *        frame after frame allocates only when a frame is larger than any
   *        before it.
   */
  void split_with_gaps_into(std::size_t gap_size, std::size_t slice_size, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, std::vector<std::uint8_t> &out);

  /**
   * @brief A copy of `data` with the first occurrence of `old_bytes` replaced
   *        by `new_bytes`; unchanged when it does not occur. An empty
   *        `old_bytes` puts `new_bytes` in front; empty data stays empty.
   */
  std::vector<std::uint8_t> replace_first(std::span<const std::uint8_t> data, std::string_view old_bytes, std::string_view new_bytes);

  /** The processing latency of the frame prefix, in 0.1 ms, for `elapsed_ns` from capture to packetising. */
  std::uint16_t processing_latency(std::int64_t elapsed_ns);

  /** `elapsed_ns` in 90 kHz ticks, rounded to nearest with ties to even, modulo 2^32. */
  std::uint32_t rtp_timestamp_90khz(std::int64_t elapsed_ns);

  /**
   * @brief Datagrams of one block handed to a sink: packet i of the block is
   *        `packet_size` bytes at offset i × `packet_size` of the payload
   *        ranges laid end to end, preceded (when `prefixes` is set) by the
   *        `prefix_size` bytes at `prefixes` + i × `prefix_size`.
   */
  struct datagram_batch_t {
    const std::uint8_t *prefixes;
    std::size_t prefix_size;
    std::span<const platf::byte_range_t> payloads;
    std::size_t packet_size;
    std::size_t first_packet;
    std::size_t packet_count;
  };

  /** Where the packetisers put their datagrams. Used by one thread at a time. */
  class datagram_sink_t {
  public:
    virtual ~datagram_sink_t() = default;

    /**
     * Sends the batch's packets.
     * @return How many of them, from the first on, went out: all of them, or
     *         fewer when sending failed part way; the caller sends the rest
     *         one by one, so none goes out twice.
     */
    virtual std::size_t send_batch(const datagram_batch_t &batch) = 0;

    /** Sends one datagram: `header` (possibly empty), then `payload`. */
    virtual void send_one(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) = 0;
  };

  /** A sink that sends on a UDP socket from a session's local address to one peer. */
  class udp_sink_t: public datagram_sink_t {
  public:
    udp_sink_t(std::uintptr_t native_socket, const boost::asio::ip::udp::endpoint &peer, const boost::asio::ip::address &source);

    std::size_t send_batch(const datagram_batch_t &batch) override;
    void send_one(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) override;

  private:
    std::uintptr_t native_socket;
    boost::asio::ip::address target_address;
    std::uint16_t target_port;
    boost::asio::ip::address source_address;
  };

  /** Where "now" comes from for pacing; the host's one clock unless a test replaces it. */
  using pacing_clock_fn_t = std::chrono::steady_clock::time_point (*)();

  /**
   * @brief What the video broadcast thread keeps across frames: the RTP time
   *        origin, the pacing clock shared by every session, the timer it
   *        sleeps on and its statistics. Owned by that thread.
   */
  struct video_broadcast_state_t {
    video_broadcast_state_t(platf::high_precision_timer &timer, std::chrono::steady_clock::time_point start);

    platf::high_precision_timer &timer;
    /** Origin of the RTP timestamps. */
    std::chrono::steady_clock::time_point start_time;
    /** When the next frame may start sending at the paced rate. */
    std::chrono::steady_clock::time_point next_frame_start;

    /**
     * Working memory of one frame, kept across frames so that, once grown to
     * the largest frame seen, packetising allocates nothing: fresh megabyte
     * buffers cost a page fault per page on every frame.
     */
    struct frame_buffers_t {
      std::vector<std::uint8_t> packets;  ///< the frame's packets, headers and payload
      std::vector<std::uint8_t> extra;  ///< a block's short last data packet, padded, and its parity packets
      std::vector<std::uint8_t *> shards;  ///< a block's packets in FEC shard order
      std::vector<std::uint8_t> prefixes;  ///< a block's encryption prefixes
    } buffers;

    /** Lines a client's stream parameters can cause on every frame. */
    logging::rate_limited_log_t fec_skipped_log;
    logging::rate_limited_log_t parity_capped_log;
    logging::rate_limited_log_t frame_too_large_log;

    logging::min_max_avg_periodic_logger<double> frame_processing_latency_logger;
    logging::min_max_avg_periodic_logger<double> frame_send_batch_latency_logger;
    logging::min_max_avg_periodic_logger<double> frame_fec_latency_logger;
    logging::min_max_avg_periodic_logger<double> frame_network_latency_logger;
  };

  /** How a frame's packetising ended. */
  enum class frame_send_e : int {
    sent,  ///< every packet went to the sink
    dropped,  ///< not sent, or not wholly (reason logged); the session's counters stay consistent
  };

  /**
   * @brief Packetises one encoded frame of `session` and hands its datagrams,
   *        paced, to `sink`: frame prefix, slicing, FEC blocks with parity,
   *        packet headers and, with a video cipher, encryption.
   *
   * Reads and advances the session's video lowest sequence and IV counter;
   * call only from the one thread that sends the session's video.
   */
  frame_send_e send_video_frame(video::packet_raw_t &frame, session_t &session, video_broadcast_state_t &state, datagram_sink_t &sink);

  /** The audio broadcast thread's FEC codec, with the fixed audio parity matrix. */
  struct audio_fec_codec_t {
    audio_fec_codec_t();
    ~audio_fec_codec_t();
    audio_fec_codec_t(const audio_fec_codec_t &) = delete;
    audio_fec_codec_t &operator=(const audio_fec_codec_t &) = delete;

    fec_rs_t *codec;
  };

  /** How one audio packet's sending ended. */
  enum class audio_send_e : int {
    sent,
    dropped,  ///< the payload does not fit a shard (logged); nothing sent, counters unchanged
    encryption_failed,  ///< not logged; nothing sent, counters unchanged
  };

  /**
   * @brief Wraps one Opus packet of `session` in its RTP header, encrypts it
   *        when audio encryption is on and sends it to `sink`, followed by
   *        the group's two parity packets when it ends an FEC group.
   *
   * Writes the session's audio sequence number, timestamp, shards and FEC
   * header; call only from the one thread that sends the session's audio.
   */
  audio_send_e send_audio_packet(std::span<const std::uint8_t> payload, session_t &session, audio_fec_codec_t &fec, datagram_sink_t &sink);
}  // namespace stream
