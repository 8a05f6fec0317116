/**
 * @file tests/stream/packetizer_test.cpp
 * @brief The video and audio packetisers as plain functions: datagrams
 *        collected from a recording sink, read back by the reference
 *        receiver; pacing on an injected clock and timer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <winsim/core.h>
#include <winsim/sockets.h>

#include "src/config/config.h"
#include "src/core/host_clock.h"
#include "src/platform/timers.h"
#include "src/stream/packetizer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_receiver.h"

namespace {
  using namespace std::chrono_literals;
  using bytes_t = std::vector<std::uint8_t>;
  using time_point = std::chrono::steady_clock::time_point;

  const std::string session_key = "0123456789abcdef";
  const bytes_t launch_iv {0x00, 0x00, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  constexpr std::uint32_t audio_key_id = 0x3039;

  std::atomic<std::int64_t> clock_ns {1'000'000'000};

  time_point test_now() {
    return time_point {std::chrono::nanoseconds {clock_ns.load()}};
  }

  /** Sleeps by moving the test clock, and remembers every sleep. */
  class recording_timer_t: public platf::high_precision_timer {
  public:
    void sleep_for(std::int64_t duration_ns) override {
      sleeps.push_back(duration_ns);
      clock_ns += duration_ns;
    }

    bool is_valid() const override {
      return true;
    }

    std::vector<std::int64_t> sleeps;
  };

  struct datagram_t {
    bytes_t bytes;
    time_point sent_at;
  };

  /** Keeps each datagram as it would leave, with the test clock's time of its send. */
  class recording_sink_t: public stream::datagram_sink_t {
  public:
    std::size_t send_batch(const stream::datagram_batch_t &batch) override {
      ++batches;
      const auto taken = std::min(batch.packet_count, packets_taken_per_batch);
      bytes_t payload;
      for (const auto &range : batch.payloads) {
        payload.insert(payload.end(), range.begin(), range.end());
      }
      for (auto packet = batch.first_packet; packet < batch.first_packet + taken; ++packet) {
        bytes_t bytes;
        if (batch.prefixes) {
          bytes.assign(batch.prefixes + packet * batch.prefix_size, batch.prefixes + (packet + 1) * batch.prefix_size);
        }
        const auto *begin = payload.data() + packet * batch.packet_size;
        bytes.insert(bytes.end(), begin, begin + batch.packet_size);
        datagrams.push_back({std::move(bytes), test_now()});
      }
      return taken;
    }

    void send_one(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) override {
      bytes_t bytes {header.begin(), header.end()};
      bytes.insert(bytes.end(), payload.begin(), payload.end());
      datagrams.push_back({std::move(bytes), test_now()});
    }

    std::vector<datagram_t> datagrams;
    int batches = 0;
    /** At most this many packets of each batch go out; the sink reports how many did. */
    std::size_t packets_taken_per_batch = SIZE_MAX;
  };

  std::shared_ptr<rtsp_stream::launch_session_t> make_launch() {
    auto launch = std::make_shared<rtsp_stream::launch_session_t>();
    launch->aes_key.assign(session_key.begin(), session_key.end());
    launch->aes_iv = launch_iv;
    return launch;
  }

  stream::config_t make_config(int packet_size, int min_fec, int encryption) {
    stream::config_t config {};
    config.audio.packetDuration = 5;
    config.audio.numChannels = 2;
    config.packetSize = packet_size;
    config.minRequiredFecPackets = min_fec;
    config.encryptionEnabled = encryption;
    return config;
  }

  test_support::key_t test_key() {
    test_support::key_t key;
    std::memcpy(key.data(), session_key.data(), key.size());
    return key;
  }

  bytes_t pattern(std::size_t size, std::uint8_t seed = 1) {
    bytes_t bytes(size);
    for (std::size_t at = 0; at < size; ++at) {
      bytes[at] = static_cast<std::uint8_t>(seed + at * 7 + at / 251);
    }
    return bytes;
  }

  std::unique_ptr<video::packet_raw_generic> make_frame(bytes_t bytes, std::int64_t index, bool idr = false) {
    return std::make_unique<video::packet_raw_generic>(std::move(bytes), index, idr);
  }

  std::uint32_t le32(const bytes_t &bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t {bytes[at + 3]} << 24);
  }

  class packetizer_test: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_stream = config::stream;
      config::stream.fec_percentage = 20;
      clock_ns = 1'000'000'000;
      host_clock::set_source(test_now);
    }

    void TearDown() override {
      host_clock::set_source(nullptr);
      config::stream = saved_stream;
    }

    std::unique_ptr<stream::session_t> make_session(int packet_size, int min_fec = 0, int encryption = 0) {
      return std::make_unique<stream::session_t>(make_config(packet_size, min_fec, encryption), make_launch());
    }

    /** Sends frames through a fresh thread state and reads them back with the reference receiver. */
    test_support::video_reassembler_t send_and_receive(stream::session_t &session, std::vector<std::unique_ptr<video::packet_raw_generic>> &frames, bool encrypted = false) {
      stream::video_broadcast_state_t state {timer, test_now()};
      for (auto &frame : frames) {
        frame->session_ref = &session;
        EXPECT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*frame, session, state, sink));
      }
      test_support::video_reassembler_t receiver {session.config.packetSize, encrypted ? std::optional {test_key()} : std::nullopt};
      for (const auto &datagram : sink.datagrams) {
        receiver.add(datagram.bytes);
      }
      return receiver;
    }

    config::stream_t saved_stream;
    recording_timer_t timer;
    recording_sink_t sink;
  };

  TEST(split_with_gaps, slices_head_and_body_behind_zero_gaps) {
    const bytes_t head {1, 2};
    const bytes_t body {3, 4, 5};
    EXPECT_EQ((bytes_t {0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 5}), stream::split_with_gaps(2, 2, head, body));
    EXPECT_EQ((bytes_t {0, 1, 2, 3, 4, 5}), stream::split_with_gaps(1, 5, head, body));
    EXPECT_TRUE(stream::split_with_gaps(2, 2, {}, {}).empty());
  }

  TEST(split_with_gaps, reused_buffer_keeps_nothing_of_its_old_contents) {
    const bytes_t head {1, 2};
    const bytes_t body {3, 4, 5};
    bytes_t out(40, 0xEE);
    stream::split_with_gaps_into(2, 2, head, body, out);
    EXPECT_EQ((bytes_t {0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 5}), out);
    stream::split_with_gaps_into(2, 2, {}, {}, out);
    EXPECT_TRUE(out.empty());
  }

  TEST(replace_first, replaces_only_the_first_occurrence) {
    struct case_t {
      const char *name;
      std::string data, old_bytes, new_bytes, expected;
    };

    const case_t cases[] = {
      {"first of two", "abcabc", "bc", "XYZ", "aXYZabc"},
      {"absent", "abc", "zz", "Q", "abc"},
      {"empty old goes in front", "abc", "", "Q", "Qabc"},
      {"empty data stays empty", "", "", "Q", ""},
      {"shorter replacement", "aaXXXbb", "XXX", "y", "aaybb"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const bytes_t data {c.data.begin(), c.data.end()};
      const auto result = stream::replace_first(data, c.old_bytes, c.new_bytes);
      EXPECT_EQ(c.expected, std::string(result.begin(), result.end()));
    }
  }

  TEST(rtp_timestamp_90khz, rounds_to_nearest_with_ties_to_even) {
    EXPECT_EQ(90000u, stream::rtp_timestamp_90khz(1'000'000'000));
    EXPECT_EQ(0u, stream::rtp_timestamp_90khz(5'555));  // 0.49995 ticks
    EXPECT_EQ(1u, stream::rtp_timestamp_90khz(5'556));  // 0.50004 ticks
    EXPECT_EQ(4u, stream::rtp_timestamp_90khz(50'000));  // 4.5 ticks: to even
    EXPECT_EQ(14u, stream::rtp_timestamp_90khz(150'000));  // 13.5 ticks: to even
    EXPECT_EQ(static_cast<std::uint32_t>(90000ull * 50000 % (1ull << 32)), stream::rtp_timestamp_90khz(50000ll * 1'000'000'000));
  }

  TEST(processing_latency, tenths_of_a_millisecond_capped) {
    EXPECT_EQ(0, stream::processing_latency(-150'000));
    EXPECT_EQ(0, stream::processing_latency(-100'000));
    EXPECT_EQ(15, stream::processing_latency(1'500'000));
    EXPECT_EQ(2, stream::processing_latency(150'000));
    EXPECT_EQ(0xFFFF, stream::processing_latency(60'000'000'000));
  }

  TEST_F(packetizer_test, five_thousand_byte_frame_byte_for_byte) {
    struct case_t {
      int min_fec;
      std::size_t datagrams;
      std::uint32_t percentage;
    };

    for (const auto &c : {case_t {0, 6, 20}, case_t {2, 7, 40}}) {
      SCOPED_TRACE(c.min_fec);
      sink.datagrams.clear();
      auto session = make_session(1024, c.min_fec);
      session->video.lowseq = 10;
      const auto frame_bytes = pattern(5000);
      std::vector<std::unique_ptr<video::packet_raw_generic>> frames;
      frames.push_back(make_frame(frame_bytes, 3));
      frames.back()->capture_time = test_now();
      auto receiver = send_and_receive(*session, frames);

      ASSERT_EQ(c.datagrams, sink.datagrams.size());
      EXPECT_EQ(10u + c.datagrams, session->video.lowseq);
      const auto &first = sink.datagrams[0].bytes;
      ASSERT_EQ(1040u, first.size());
      const bytes_t rtp_part {0x90, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(rtp_part, bytes_t(first.begin(), first.begin() + 16));
      EXPECT_EQ(10u * 256, le32(first, 16));
      EXPECT_EQ(3u, le32(first, 20));
      EXPECT_EQ((bytes_t {0x05, 0, 0x10, 0x00}), bytes_t(first.begin() + 24, first.begin() + 28));
      EXPECT_EQ((5u << 22) | (c.percentage << 4), le32(first, 28));
      // The frame prefix: kind 1, last payload 976 (0x03D0) bytes.
      EXPECT_EQ((bytes_t {0x01, 0, 0, 0x01, 0xD0, 0x03, 0, 0}), bytes_t(first.begin() + 32, first.begin() + 40));
      EXPECT_TRUE(std::equal(frame_bytes.begin(), frame_bytes.begin() + 1000, first.begin() + 40));

      const auto &last_data = sink.datagrams[4].bytes;
      EXPECT_EQ(0x03, last_data[24]);
      EXPECT_TRUE(std::equal(frame_bytes.end() - 976, frame_bytes.end(), last_data.begin() + 32));
      EXPECT_TRUE(std::all_of(last_data.begin() + 32 + 976, last_data.end(), [](auto byte) {
        return byte == 0;
      }));
      for (std::size_t parity = 5; parity < c.datagrams; ++parity) {
        const auto &packet = sink.datagrams[parity].bytes;
        EXPECT_EQ(10 + parity, packet[3]);
        EXPECT_EQ((5u << 22) | (parity << 12) | (c.percentage << 4), le32(packet, 28));
      }

      EXPECT_TRUE(receiver.problems.empty()) << receiver.problems.front();
      const auto frames_back = receiver.frames();
      ASSERT_EQ(1u, frames_back.size());
      EXPECT_TRUE(frames_back[0].complete);
      EXPECT_EQ(frame_bytes, frames_back[0].bytes);
    }
  }

  TEST_F(packetizer_test, data_packet_flags_mark_start_and_end) {
    struct case_t {
      std::size_t frame_size;
      bytes_t flags;
    };

    // 1024-byte packets carry 1008 bytes each, the prefix included.
    const case_t cases[] = {
      {100, {0x07}},
      {1000, {0x07}},
      {1001, {0x05, 0x03}},
      {2500, {0x05, 0x01, 0x03}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.frame_size);
      sink.datagrams.clear();
      auto session = make_session(1024);
      std::vector<std::unique_ptr<video::packet_raw_generic>> frames;
      frames.push_back(make_frame(pattern(c.frame_size), 1));
      send_and_receive(*session, frames);
      bytes_t flags;
      for (std::size_t packet = 0; packet < c.flags.size(); ++packet) {
        flags.push_back(sink.datagrams[packet].bytes[24]);
      }
      EXPECT_EQ(c.flags, flags);
    }
  }

  TEST_F(packetizer_test, large_frames_split_into_fec_blocks) {
    struct case_t {
      const char *name;
      std::size_t frame_size;
      int blocks;
      bool with_parity;
    };

    // Percentage 20 gives 212 data packets of 1008 bytes per block.
    const case_t cases[] = {
      {"two blocks", 212 * 1008 + 100, 2, true},
      {"three blocks", 2 * 212 * 1008 + 100, 3, true},
      {"four blocks", 3 * 212 * 1008 + 100, 4, true},
      {"five needed: four without parity", 4 * 212 * 1008 + 100, 4, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      sink.datagrams.clear();
      auto session = make_session(1024);
      const auto frame_bytes = pattern(c.frame_size, 9);
      std::vector<std::unique_ptr<video::packet_raw_generic>> frames;
      frames.push_back(make_frame(frame_bytes, 77, true));
      auto receiver = send_and_receive(*session, frames);
      std::set<int> blocks;
      bool parity_seen = false;
      for (const auto &datagram : receiver.datagrams) {
        blocks.insert(datagram.block);
        EXPECT_EQ(c.blocks, datagram.blocks);
        parity_seen |= datagram.index_in_block >= datagram.data_packets;
        EXPECT_EQ(c.with_parity ? 20 : 0, datagram.fec_percentage);
      }
      EXPECT_EQ(static_cast<std::size_t>(c.blocks), blocks.size());
      EXPECT_EQ(c.with_parity, parity_seen);
      EXPECT_EQ(receiver.datagrams.size(), session->video.lowseq);
      EXPECT_TRUE(receiver.problems.empty()) << receiver.problems.front();
      const auto back = receiver.frames();
      ASSERT_EQ(1u, back.size());
      EXPECT_EQ(frame_bytes, back[0].bytes);
      EXPECT_EQ(stream::FRAME_KIND_IDR, back[0].frame_kind);
    }
  }

  TEST_F(packetizer_test, frame_after_a_larger_one_gives_the_same_datagrams_as_on_a_fresh_thread) {
    // The thread keeps its buffers from frame to frame: a large frame with
    // parity leaves its bytes there, and a small one after it must not carry
    // any of them (padding, gaps, parity, prefixes).
    const auto start = test_now();
    auto reused_session = make_session(1024, 0, stream::ENC_FLAG_VIDEO);
    auto fresh_session = make_session(1024, 0, stream::ENC_FLAG_VIDEO);
    auto large = make_frame(pattern(3 * 212 * 1008 + 100, 3), 1, true);
    auto small = make_frame(pattern(5000, 5), 2);
    large->capture_time = start;
    small->capture_time = start;

    stream::video_broadcast_state_t reused {timer, start};
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*large, *reused_session, reused, sink));
    recording_sink_t ignored;
    stream::video_broadcast_state_t first_fresh {timer, start};
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*large, *fresh_session, first_fresh, ignored));

    const auto small_sent_at = clock_ns.load();
    sink.datagrams.clear();
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*small, *reused_session, reused, sink));
    clock_ns = small_sent_at;
    recording_sink_t fresh_sink;
    stream::video_broadcast_state_t fresh {timer, start};
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*small, *fresh_session, fresh, fresh_sink));

    ASSERT_EQ(fresh_sink.datagrams.size(), sink.datagrams.size());
    for (std::size_t at = 0; at < sink.datagrams.size(); ++at) {
      EXPECT_EQ(fresh_sink.datagrams[at].bytes, sink.datagrams[at].bytes) << "datagram " << at;
    }
  }

  TEST_F(packetizer_test, rtp_timestamp_counts_90_khz_from_the_thread_start) {
    auto session = make_session(1024);
    stream::video_broadcast_state_t state {timer, test_now()};
    auto captured = make_frame(pattern(100), 1);
    captured->capture_time = test_now() + 1s;
    clock_ns += 1'002'000'000;  // packetised 2 ms after the capture
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*captured, *session, state, sink));
    const auto &packet = sink.datagrams[0].bytes;
    EXPECT_EQ((bytes_t {0x00, 0x01, 0x5F, 0x90}), bytes_t(packet.begin() + 4, packet.begin() + 8));  // 90000
    EXPECT_EQ(20, packet[33] | (packet[34] << 8));  // 2 ms in tenths

    // A repeated frame has no capture time: it takes the pacing clock's next frame start.
    auto repeated = make_frame(pattern(100), 2);
    const auto expected = stream::rtp_timestamp_90khz((state.next_frame_start - state.start_time).count());
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*repeated, *session, state, sink));
    const auto &second = sink.datagrams[2].bytes;
    EXPECT_EQ(expected, (std::uint32_t {second[4]} << 24) | (second[5] << 16) | (second[6] << 8) | second[7]);
  }

  TEST_F(packetizer_test, encrypted_packets_count_the_iv_across_frames_and_parity) {
    auto session = make_session(1392, 0, stream::ENC_FLAG_VIDEO);
    std::vector<std::unique_ptr<video::packet_raw_generic>> frames;
    frames.push_back(make_frame(pattern(42000), 1, true));
    frames.push_back(make_frame(pattern(3000, 5), 2));
    frames.push_back(make_frame(pattern(300000, 7), 3));
    auto receiver = send_and_receive(*session, frames, true);
    EXPECT_TRUE(receiver.problems.empty()) << receiver.problems.front();
    EXPECT_EQ(sink.datagrams.size(), session->video.gcm_iv_counter);
    EXPECT_EQ(0u, sink.datagrams[0].bytes[0]);  // counter 0 in the first IV
    const auto back = receiver.frames();
    ASSERT_EQ(3u, back.size());
    for (std::size_t frame = 0; frame < back.size(); ++frame) {
      EXPECT_TRUE(back[frame].complete);
      EXPECT_EQ(std::vector<std::uint8_t>(frames[frame]->frame_data), back[frame].bytes);
    }
  }

  TEST_F(packetizer_test, failed_encryption_sends_nothing_of_the_frame) {
    auto session = make_session(1024, 0, stream::ENC_FLAG_VIDEO);
    // A first message with a 16-byte IV fixes the cipher's IV length, so the
    // packetiser's 12-byte IVs are refused from then on.
    std::array<std::uint8_t, 16> other_iv {};
    std::array<std::uint8_t, 16> tag {};
    std::array<std::uint8_t, 4> scratch {};
    ASSERT_GE(session->video.cipher->encrypt_split("abcd", tag.data(), scratch.data(), other_iv), 0);

    stream::video_broadcast_state_t state {timer, test_now()};
    auto frame = make_frame(pattern(5000), 1);
    EXPECT_EQ(stream::frame_send_e::dropped, stream::send_video_frame(*frame, *session, state, sink));
    EXPECT_TRUE(sink.datagrams.empty());
    // Sequence numbers and IVs the frame took are not handed out again.
    EXPECT_EQ(6u, session->video.lowseq);
    EXPECT_EQ(1u, session->video.gcm_iv_counter);
  }

  TEST_F(packetizer_test, client_minimum_parity_is_capped_to_what_a_block_and_its_fields_hold) {
    struct case_t {
      int min_fec;
      std::size_t frame_size;
      int parity;
      int percentage;
    };

    const case_t cases[] = {
      {2, 100, 2, 200},  // one data packet: raised to 2 parity, 200 %
      {300, 100, 2, 200},  // 300 asked: 255 % of one packet allows 2
      {300, 20000, 51, 255},  // 20 data packets: 255 % allows 51
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.min_fec);
      sink.datagrams.clear();
      auto session = make_session(1024, c.min_fec);
      std::vector<std::unique_ptr<video::packet_raw_generic>> frames;
      frames.push_back(make_frame(pattern(c.frame_size), 1));
      auto receiver = send_and_receive(*session, frames);
      ASSERT_FALSE(receiver.datagrams.empty());
      const auto data = receiver.datagrams[0].data_packets;
      const auto percentage = receiver.datagrams[0].fec_percentage;
      EXPECT_EQ(c.percentage, percentage);
      EXPECT_EQ(static_cast<std::size_t>(data + c.parity), receiver.datagrams.size());
      EXPECT_EQ(static_cast<std::size_t>(data + (data * percentage + 99) / 100), receiver.datagrams.size());
      EXPECT_TRUE(receiver.problems.empty()) << receiver.problems.front();
      EXPECT_EQ(1u, receiver.frames().size());
      EXPECT_TRUE(receiver.frames()[0].complete);
    }
  }

  TEST_F(packetizer_test, block_beyond_1023_packets_is_dropped) {
    // 17-byte packets carry one byte each: 5008 packets in four blocks.
    auto session = make_session(17);
    stream::video_broadcast_state_t state {timer, test_now()};
    auto frame = make_frame(pattern(5000), 1);
    EXPECT_EQ(stream::frame_send_e::dropped, stream::send_video_frame(*frame, *session, state, sink));
    EXPECT_TRUE(sink.datagrams.empty());
    EXPECT_EQ(0u, session->video.lowseq);
  }

  TEST_F(packetizer_test, warnings_a_client_causes_on_every_frame_are_rate_limited) {
    struct case_t {
      const char *name;
      int packet_size;
      int min_fec;
      std::size_t frame_size;
      const char *line;
    };
    const case_t cases[] = {
      {"FEC minimum 255", 1024, 255, 20000, "Parity packets capped at 51 for a block of 20 data packets (asked for 255)"},
      {"packet size 17", 17, 0, 1000, "Skipping FEC for abnormally large encoded frame (needed 5 FEC blocks)"},
      {"packet size 17, frame of 5000 bytes", 17, 0, 5000, "Encoder produced a frame too large to send! Is the encoder broken? (needed "},
    };
    auto count_of = [](const std::string &text, const std::string &line) {
      std::size_t count = 0;
      for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
      }
      return count;
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto session = make_session(c.packet_size, c.min_fec);
      stream::video_broadcast_state_t state {timer, test_now()};
      test_support::log_capture_t log;
      for (int index = 1; index <= 50; ++index) {
        auto frame = make_frame(pattern(c.frame_size), index);
        stream::send_video_frame(*frame, *session, state, sink);
      }
      EXPECT_EQ(1u, count_of(log.text(), c.line)) << log.text().substr(0, 2000);

      clock_ns += std::chrono::nanoseconds {10s}.count();
      auto frame = make_frame(pattern(c.frame_size), 51);
      stream::send_video_frame(*frame, *session, state, sink);
      EXPECT_EQ(2u, count_of(log.text(), c.line));
      EXPECT_TRUE(log.contains(" (and 49 more within 10 seconds of the previous line)"));
      sink.datagrams.clear();
    }
  }

  TEST_F(packetizer_test, packet_sizes_outside_the_workable_range_drop_the_frame) {
    for (int packet_size : {16, 0, -5, 99985}) {
      SCOPED_TRACE(packet_size);
      auto session = make_session(packet_size);
      stream::video_broadcast_state_t state {timer, test_now()};
      auto frame = make_frame(pattern(100), 1);
      EXPECT_EQ(stream::frame_send_e::dropped, stream::send_video_frame(*frame, *session, state, sink));
    }
    EXPECT_TRUE(sink.datagrams.empty());
  }

  TEST_F(packetizer_test, replacements_rewrite_idr_frames_only) {
    auto replacements = std::make_shared<video::packet_raw_t::replacement_list_t>();
    replacements->bytes = {"OLD", "NEWER", "ABSENT", "X"};
    replacements->entries = {{replacements->bytes[0], replacements->bytes[1]}, {replacements->bytes[2], replacements->bytes[3]}};
    const std::string text = "xxOLDyyOLD";
    const bytes_t original {text.begin(), text.end()};

    std::vector<std::unique_ptr<video::packet_raw_generic>> frames;
    frames.push_back(make_frame(original, 1, true));
    frames.push_back(make_frame(original, 2, false));
    for (auto &frame : frames) {
      frame->replacements = replacements;
    }
    auto session = make_session(1024);
    auto receiver = send_and_receive(*session, frames);
    const auto back = receiver.frames();
    ASSERT_EQ(2u, back.size());
    const std::string rewritten = "xxNEWERyyOLD";
    EXPECT_EQ(bytes_t(rewritten.begin(), rewritten.end()), back[0].bytes);
    EXPECT_EQ(original, back[1].bytes);
  }

  TEST_F(packetizer_test, batches_are_paced_at_the_shared_rate) {
    // B = 1040: 96 packets per millisecond, batches of at most 63.
    auto first_session = make_session(1024);
    auto second_session = make_session(1024);
    config::stream.fec_percentage = 1;  // 252 data packets per block, 3 parity
    stream::video_broadcast_state_t state {timer, test_now()};
    const auto start = test_now();

    auto frame = make_frame(pattern(200 * 1008 - 8), 1);  // 200 data + 2 parity packets
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*frame, *first_session, state, sink));
    ASSERT_EQ(202u, sink.datagrams.size());
    // Batches start at packets 0, 63, 126, 189; the budget is checked once 96 have gone.
    EXPECT_EQ(std::vector<std::int64_t>({126 * 1'000'000 / 96}), timer.sleeps);
    EXPECT_EQ(start, sink.datagrams[0].sent_at);
    EXPECT_EQ(start, sink.datagrams[125].sent_at);
    EXPECT_EQ(start + std::chrono::nanoseconds {126 * 1'000'000 / 96}, sink.datagrams[126].sent_at);
    EXPECT_EQ(start + std::chrono::nanoseconds {202 * 1'000'000 / 96}, state.next_frame_start);

    // The other session's frame, arriving at once, waits for the budget's end.
    timer.sleeps.clear();
    auto next = make_frame(pattern(100), 2);
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*next, *second_session, state, sink));
    EXPECT_EQ(start + std::chrono::nanoseconds {202 * 1'000'000 / 96}, sink.datagrams.back().sent_at);

    // A frame that comes after the budget ran out goes at once.
    timer.sleeps.clear();
    clock_ns += 50'000'000;
    auto late = make_frame(pattern(100), 3);
    ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*late, *first_session, state, sink));
    EXPECT_TRUE(timer.sleeps.empty());
  }

  TEST_F(packetizer_test, packets_a_batch_did_not_send_go_out_one_by_one_and_only_once) {
    const std::size_t taken_cases[] = {0, 1, 40};
    for (const auto taken : taken_cases) {
      SCOPED_TRACE(taken);
      sink.datagrams.clear();
      sink.batches = 0;
      sink.packets_taken_per_batch = taken;
      auto session = make_session(1024, 0, stream::ENC_FLAG_VIDEO);
      std::vector<std::unique_ptr<video::packet_raw_generic>> frames;
      frames.push_back(make_frame(pattern(80000), 1));
      auto receiver = send_and_receive(*session, frames, true);
      EXPECT_GT(sink.batches, 1);
      EXPECT_TRUE(receiver.problems.empty()) << receiver.problems.front();
      std::set<std::uint16_t> sequences;
      for (const auto &datagram : receiver.datagrams) {
        EXPECT_TRUE(sequences.insert(datagram.sequence).second) << "sequence " << datagram.sequence << " sent twice";
      }
      EXPECT_EQ(session->video.lowseq, sequences.size());
      ASSERT_EQ(1u, receiver.frames().size());
      EXPECT_EQ(frames[0]->frame_data, receiver.frames()[0].bytes);
    }
  }

  TEST_F(packetizer_test, a_batch_failing_part_way_on_a_socket_sends_every_packet_once) {
    // Packet size 1024 encrypted: 1,072-byte datagrams, a batch of 63 goes
    // out in calls of 61 and 2. A 60,000-byte frame is 60 data and 12 parity
    // packets: batches of 63 and 9.
    struct case_t {
      const char *name;
      std::size_t calls_before_failure;
    };

    const case_t cases[] = {
      {"first call of the first batch fails", 0},
      {"second call of the first batch fails", 1},
      {"the second batch fails", 2},
    };
    using boost::asio::ip::udp;
    boost::asio::io_context io;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    udp::socket sender {io, udp::endpoint {loopback, 0}};
    udp::socket receiver {io, udp::endpoint {loopback, 0}};
    receiver.set_option(boost::asio::socket_base::receive_buffer_size {4 * 1024 * 1024});
    receiver.non_blocking(true);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      winsim::sockets::fail_send_msg_after(c.calls_before_failure, 10055);  // WSAENOBUFS
      auto session = make_session(1024, 0, stream::ENC_FLAG_VIDEO);
      auto frame = make_frame(pattern(60000, 4), 1);
      stream::video_broadcast_state_t state {timer, test_now()};
      stream::udp_sink_t socket_sink {static_cast<std::uintptr_t>(sender.native_handle()), receiver.local_endpoint(), loopback};
      ASSERT_EQ(stream::frame_send_e::sent, stream::send_video_frame(*frame, *session, state, socket_sink));

      test_support::video_reassembler_t reassembler {1024, test_key()};
      std::vector<std::uint8_t> datagram(65536);
      boost::system::error_code ec;
      for (std::size_t size; (size = receiver.receive(boost::asio::buffer(datagram), 0, ec)), !ec;) {
        reassembler.add({datagram.data(), size});
      }
      std::multiset<std::uint16_t> sequences;
      for (const auto &received : reassembler.datagrams) {
        sequences.insert(received.sequence);
      }
      EXPECT_EQ(72u, session->video.lowseq);
      EXPECT_EQ(72u, sequences.size());
      EXPECT_EQ(72u, std::set<std::uint16_t>(sequences.begin(), sequences.end()).size()) << "a sequence number arrived twice";
      EXPECT_TRUE(reassembler.problems.empty()) << reassembler.problems.front();
      ASSERT_EQ(1u, reassembler.frames().size());
      EXPECT_EQ(frame->frame_data, reassembler.frames()[0].bytes);
    }
    winsim::reset_all();
  }

  class audio_packetizer_test: public ::testing::Test {
  protected:
    std::unique_ptr<stream::session_t> make_session(int encryption = 0) {
      return std::make_unique<stream::session_t>(make_config(1024, 0, encryption), make_launch());
    }

    void send(stream::session_t &session, const bytes_t &payload) {
      EXPECT_EQ(stream::audio_send_e::sent, stream::send_audio_packet(payload, session, fec, sink));
    }

    stream::audio_fec_codec_t fec;
    recording_sink_t sink;
  };

  TEST_F(audio_packetizer_test, parity_of_a_group_under_the_fixed_matrix) {
    struct case_t {
      bytes_t payloads;
      std::uint8_t first_parity, second_parity;
    };

    for (const auto &c : {case_t {{1, 2, 3, 4}, 0x87, 0x2E}, case_t {{1, 1, 1, 1}, 0x01, 0x01}}) {
      sink.datagrams.clear();
      auto session = make_session();
      for (auto byte : c.payloads) {
        send(*session, {byte});
      }
      ASSERT_EQ(6u, sink.datagrams.size());
      const auto &parity = sink.datagrams[4].bytes;
      const bytes_t header {0x80, 127, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 97, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(header, bytes_t(parity.begin(), parity.begin() + 24));
      EXPECT_EQ(c.first_parity, parity[24]);
      EXPECT_EQ(c.second_parity, sink.datagrams[5].bytes[24]);
      EXPECT_EQ(5, sink.datagrams[5].bytes[3]);
      EXPECT_EQ(1, sink.datagrams[5].bytes[12]);
    }
  }

  TEST_F(audio_packetizer_test, timestamps_advance_by_the_packet_duration) {
    auto session = make_session();
    for (int packet = 0; packet < 3; ++packet) {
      send(*session, pattern(40));
    }
    for (std::uint32_t packet = 0; packet < 3; ++packet) {
      const auto &bytes = sink.datagrams[packet].bytes;
      EXPECT_EQ((bytes_t {0x80, 97, 0, static_cast<std::uint8_t>(packet), 0, 0, 0, static_cast<std::uint8_t>(5 * packet), 0, 0, 0, 0}), bytes_t(bytes.begin(), bytes.begin() + 12));
    }
  }

  TEST_F(audio_packetizer_test, sequence_65535_ends_a_group_and_wraps) {
    auto session = make_session();
    session->audio.sequenceNumber = 65532;
    session->audio.timestamp = 1000;
    for (int packet = 0; packet < 5; ++packet) {
      send(*session, pattern(60, static_cast<std::uint8_t>(packet)));
    }
    ASSERT_EQ(7u, sink.datagrams.size());
    const auto &first_parity = sink.datagrams[4].bytes;
    EXPECT_EQ((bytes_t {0, 0}), bytes_t(first_parity.begin() + 2, first_parity.begin() + 4));
    EXPECT_EQ((bytes_t {0xFF, 0xFC, 0, 0, 0x03, 0xE8}), bytes_t(first_parity.begin() + 14, first_parity.begin() + 20));
    EXPECT_EQ(1, sink.datagrams[5].bytes[3]);
    EXPECT_EQ((bytes_t {97, 0, 0}), bytes_t(sink.datagrams[6].bytes.begin() + 1, sink.datagrams[6].bytes.begin() + 4));

    test_support::audio_reassembler_t receiver {std::nullopt, 0};
    for (const auto &datagram : sink.datagrams) {
      receiver.add(datagram.bytes);
    }
    EXPECT_TRUE(receiver.problems.empty()) << receiver.problems.front();
    EXPECT_EQ(1, receiver.verified_groups);
  }

  TEST_F(audio_packetizer_test, encrypted_payloads_grow_to_whole_blocks_under_their_iv) {
    auto session = make_session(stream::ENC_FLAG_AUDIO);
    EXPECT_EQ(audio_key_id, session->audio.avRiKeyId);
    std::vector<bytes_t> payloads;
    for (int packet = 0; packet < 8; ++packet) {
      payloads.push_back(pattern(100, static_cast<std::uint8_t>(packet)));
      send(*session, payloads.back());
    }
    ASSERT_EQ(12u, sink.datagrams.size());
    EXPECT_EQ(12u + 112, sink.datagrams[0].bytes.size());

    // The client drops one packet of each group and restores it from parity.
    test_support::audio_reassembler_t receiver {test_key(), audio_key_id};
    for (std::size_t datagram = 0; datagram < sink.datagrams.size(); ++datagram) {
      receiver.add(sink.datagrams[datagram].bytes, datagram == 1 || datagram == 9);
    }
    EXPECT_TRUE(receiver.problems.empty()) << receiver.problems.front();
    EXPECT_EQ(2, receiver.verified_groups);
    const auto packets = receiver.packets();
    ASSERT_EQ(8u, packets.size());
    for (std::uint16_t sequence = 0; sequence < 8; ++sequence) {
      EXPECT_EQ(payloads[sequence], packets.at(sequence).payload);
    }
    EXPECT_TRUE(packets.at(1).recovered);
    EXPECT_TRUE(packets.at(7).recovered);
  }

  TEST_F(audio_packetizer_test, payloads_beyond_a_shard_are_dropped) {
    struct case_t {
      int encryption;
      std::size_t size;
      stream::audio_send_e result;
    };

    const case_t cases[] = {
      {0, 2048, stream::audio_send_e::sent},
      {0, 2049, stream::audio_send_e::dropped},
      {stream::ENC_FLAG_AUDIO, 2047, stream::audio_send_e::sent},
      {stream::ENC_FLAG_AUDIO, 2048, stream::audio_send_e::dropped},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.size);
      auto session = make_session(c.encryption);
      const auto before = sink.datagrams.size();
      EXPECT_EQ(c.result, stream::send_audio_packet(pattern(c.size), *session, fec, sink));
      const bool sent = c.result == stream::audio_send_e::sent;
      EXPECT_EQ(sent ? 1u : 0u, sink.datagrams.size() - before);
      EXPECT_EQ(sent ? 1 : 0, session->audio.sequenceNumber);
    }
  }
}  // namespace
