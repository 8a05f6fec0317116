/**
 * @file tests/support/media_receiver.h
 * @brief A client's side of the video and audio streams: checks every field
 *        of each datagram as a client reads it, decrypts with OpenSSL,
 *        drops chosen datagrams and rebuilds frames and audio packets with
 *        the Reed-Solomon decoder.
 *
 * The reassemblers work on datagrams however they arrived; the receivers
 * bind a UDP socket on 127.0.0.1, ping the host's port and feed what comes
 * back to a reassembler.
 */
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace test_support {
  using key_t = std::array<std::uint8_t, 16>;

  /** One frame as the client rebuilt it. */
  struct received_frame_t {
    std::uint32_t frame_index = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint8_t frame_kind = 0;
    std::uint16_t processing_latency = 0;
    /** The encoded bytes, without the frame prefix. */
    std::vector<std::uint8_t> bytes;
    /** Data packets restored from parity. */
    int recovered_packets = 0;
    /** False when more packets of a block were lost than its parity can restore. */
    bool complete = false;
  };

  /** One parsed video datagram after decryption. */
  struct video_datagram_t {
    std::uint16_t sequence;
    std::uint32_t rtp_timestamp;
    std::uint32_t frame_index;
    int block;
    int blocks;
    int data_packets;
    int index_in_block;
    int fec_percentage;
    std::vector<std::uint8_t> packet;  ///< the B plain bytes
  };

  /**
   * @brief Checks video datagrams field by field and rebuilds frames.
   *        Problems found are collected, never thrown.
   */
  class video_reassembler_t {
  public:
    video_reassembler_t(int packet_size, std::optional<key_t> key);

    /** Checks one datagram; `dropped` ones are checked but then left out of the rebuild. */
    void add(std::span<const std::uint8_t> datagram, bool dropped = false);

    /** Every frame seen, in frame-index order, rebuilt from what was kept. */
    std::vector<received_frame_t> frames() const;

    std::vector<std::string> problems;
    std::vector<video_datagram_t> datagrams;

  private:
    void check_packet(const video_datagram_t &datagram);

    int packet_size;
    std::optional<key_t> key;
    std::optional<std::uint16_t> last_sequence;
    std::optional<std::uint64_t> last_iv_counter;
    std::optional<std::uint32_t> last_packet_index;
    std::vector<bool> kept;
  };

  /** One audio datagram after decryption. */
  struct audio_packet_t {
    std::uint16_t sequence;
    std::uint32_t timestamp;
    std::vector<std::uint8_t> wire_payload;  ///< as sent (ciphertext when encrypted)
    std::vector<std::uint8_t> payload;  ///< the Opus bytes
    bool recovered = false;
  };

  /** Checks audio datagrams, their parity, and restores lost packets. */
  class audio_reassembler_t {
  public:
    audio_reassembler_t(std::optional<key_t> key, std::uint32_t key_id);

    void add(std::span<const std::uint8_t> datagram, bool dropped = false);

    /** Audio packets by sequence number: received ones and those restored from parity. */
    std::map<std::uint16_t, audio_packet_t> packets() const;

    /** Groups whose two parity packets matched the parity computed from their data. */
    int verified_groups = 0;

    std::vector<std::string> problems;

  private:
    struct group_t {
      std::map<int, std::vector<std::uint8_t>> data;  ///< shard index 0-3 -> wire payload, kept ones
      std::map<int, std::vector<std::uint8_t>> all_data;  ///< every one received, for the parity check
      std::map<int, std::vector<std::uint8_t>> parity;  ///< shard index 4-5 -> payload, kept ones
      std::map<int, std::vector<std::uint8_t>> all_parity;
      std::uint32_t base_timestamp = 0;
      bool parity_header_seen = false;
    };

    std::optional<std::vector<std::uint8_t>> decrypt(std::uint16_t sequence, std::span<const std::uint8_t> payload);
    void check_group(std::uint16_t base, group_t &group);

    std::optional<key_t> key;
    std::uint32_t key_id;
    std::map<std::uint16_t, audio_packet_t> received;
    std::map<std::uint16_t, group_t> groups;
  };

  /**
   * @brief A client's UDP socket on 127.0.0.1 that pings the host's port and
   *        hands every datagram it gets back to a callback on its own thread.
   */
  class udp_receiver_t {
  public:
    using on_datagram_t = std::function<void(std::span<const std::uint8_t>)>;

    explicit udp_receiver_t(on_datagram_t on_datagram);
    ~udp_receiver_t();
    udp_receiver_t(const udp_receiver_t &) = delete;
    udp_receiver_t &operator=(const udp_receiver_t &) = delete;

    /** Sends a [v1] ping ("PING") or, with a payload, a [v2] ping to 127.0.0.1:`port`. */
    void ping(std::uint16_t port, const std::string &payload = {});

    std::uint16_t local_port() const;
    std::size_t received() const {
      return received_count.load();
    }

  private:
    void run();

    int descriptor = -1;
    on_datagram_t on_datagram;
    std::atomic<bool> stopping {false};
    std::atomic<std::size_t> received_count {0};
    std::thread thread;
  };
}  // namespace test_support
