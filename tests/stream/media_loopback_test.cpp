/**
 * @file tests/stream/media_loopback_test.cpp
 * @brief Video frames and audio packets through the real broadcast threads
 *        and sockets on loopback to the reference receiver, which rebuilds
 *        them under loss.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include <opus/opus.h>

#include "src/stream/packetizer.h"
#include "streaming_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_receiver.h"

namespace {
  using namespace std::chrono_literals;
  using bytes_t = std::vector<std::uint8_t>;

  /** Datagrams a receiver collected, read from the test thread. */
  class collected_t {
  public:
    // Copies the bytes, so the stored datagram does not depend on the caller's buffer after the
    // call returns.
    void add(std::span<const std::uint8_t> datagram) {
      std::lock_guard lock {mutex};
      datagrams.emplace_back(datagram.begin(), datagram.end());
    }

    // Returns a copy and leaves the collection as it is, so a polling test sees the earlier
    // datagrams again on each call, together with the new ones.
    std::vector<bytes_t> take() {
      std::lock_guard lock {mutex};
      return datagrams;
    }

    std::size_t size() {
      std::lock_guard lock {mutex};
      return datagrams.size();
    }

  private:
    std::mutex mutex;
    std::vector<bytes_t> datagrams;
  };

  // Copies as many bytes as the key type holds, so `session_key` must be at least that long.
  test_support::key_t launch_key() {
    test_support::key_t key;
    std::memcpy(key.data(), test_support::session_key.data(), key.size());
    return key;
  }

  // Multiplying by 13 alone would repeat the pattern after 256 bytes. The division by 509 shifts
  // it: with seed 1, byte 0 is 31 and byte 512 is 32, so a chunk rebuilt 512 bytes off its place
  // does not compare equal.
  bytes_t frame_bytes(std::size_t size, std::uint8_t seed) {
    bytes_t bytes(size);
    for (std::size_t at = 0; at < size; ++at) {
      bytes[at] = static_cast<std::uint8_t>(seed * 31 + at * 13 + at / 509);
    }
    return bytes;
  }

  /** Real Opus packets of a 440 Hz stereo tone, 5 ms each, at a constant bitrate. */
  std::vector<util::buffer_t<std::uint8_t>> encode_tone(int count) {
    constexpr int rate = 48000;
    // 48000 / 200 gives 240 samples per channel, which is 5 ms.
    constexpr int frames_per_packet = rate / 200;
    int error = 0;
    auto *encoder = opus_encoder_create(rate, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000));
    // With variable bitrate off, packets come out equally long: 96000 bit/s over 5 ms is 480 bits,
    // or 60 bytes.
    opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
    std::vector<util::buffer_t<std::uint8_t>> packets;
    std::vector<float> pcm(frames_per_packet * 2);
    for (int packet = 0; packet < count; ++packet) {
      for (int frame = 0; frame < frames_per_packet; ++frame) {
        // The sample index runs on across packets: packet 1 starts at sample 240, so the tone has
        // no jump at a packet boundary.
        const auto sample = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * 440 * (packet * frames_per_packet + frame) / rate));
        pcm[frame * 2] = pcm[frame * 2 + 1] = sample;
      }
      util::buffer_t<std::uint8_t> bytes {1400};
      // Opus takes the frame size per channel, so 240 is passed although `pcm` holds 480
      // interleaved floats.
      const auto size = opus_encode_float(encoder, pcm.data(), frames_per_packet, bytes.begin(), 1400);
      // Opus reports an error as a negative size. Clamping to 0 turns that into an empty packet;
      // cast directly, it would become a huge length.
      bytes.truncate(static_cast<std::size_t>(std::max(size, 0)));
      packets.push_back(std::move(bytes));
    }
    opus_encoder_destroy(encoder);
    return packets;
  }

  class media_loopback: public test_support::streaming_test {
  protected:
    void SetUp() override {
      streaming_test::SetUp();
      config::stream.fec_percentage = 20;
    }

    /** Starts a session whose client pinged the given port from `receiver`; false when it never bound. */
    std::shared_ptr<stream::session_t> start_bound_session(int encryption, test_support::udp_receiver_t &receiver, std::uint16_t port, const std::string &started_line) {
      // Capturing begins before the session starts, so the awaited line cannot slip by unseen.
      test_support::log_capture_t log;
      auto session = start_session(make_config(0, 0, encryption));
      const bool bound = test_support::eventually([&] {
        // The ping is sent again on each poll, because a single UDP datagram may be lost or come
        // before the host listens for it.
        receiver.ping(port, test_support::ping_payload);
        return log.contains(started_line);
      });
      // Null means the line did not appear before the wait ran out. Callers assert on this before
      // they use the session.
      return bound ? session : nullptr;
    }
  };

  /** Which packets of each block the client loses: the first `lost(d, p)` data packets. */
  std::vector<bool> choose_losses(const std::vector<bytes_t> &datagrams, int packet_size, std::optional<test_support::key_t> key, int (*lost)(int, int)) {
    // A first pass without losses reads the block layout from the datagrams themselves; encrypted
    // ones need the key for that.
    test_support::video_reassembler_t layout {packet_size, key};
    for (const auto &datagram : datagrams) {
      layout.add(datagram);
    }
    std::vector<bool> dropped;
    // The caller pairs `dropped[n]` with `datagrams[n]`, so this relies on the layout holding one
    // entry per datagram, in the order they were added.
    for (const auto &parsed : layout.datagrams) {
      // Rounds up: at 20 percent, 10 data packets give 299 / 100 = 2 parity packets, and 11 give
      // 319 / 100 = 3.
      const int parity = (parsed.data_packets * parsed.fec_percentage + 99) / 100;
      // The cap at the data count keeps the losses among the data packets, so parity packets are
      // kept whatever `lost` returns.
      dropped.push_back(parsed.index_in_block < std::min(lost(parsed.data_packets, parity), parsed.data_packets));
    }
    return dropped;
  }

  TEST_F(media_loopback, video_frames_rebuild_under_loss_up_to_the_parity) {
    struct case_t {
      const char *name;
      int encryption;
      int (*lost)(int, int);
      bool complete;
    };

    // The cases sit on both sides of the limit of recovery. A block of 10 data and 2 parity
    // packets still has 10 left after losing 2, enough to rebuild it; after losing 3 it has 9,
    // which is too few.
    const case_t cases[] = {
      {"plain, nothing lost", 0, [](int, int) { return 0; }, true},
      {"plain, parity count lost", 0, [](int, int parity) { return parity; }, true},
      {"encrypted, parity count lost", stream::ENC_FLAG_VIDEO, [](int, int parity) { return parity; }, true},
      {"encrypted, one more than the parity lost", stream::ENC_FLAG_VIDEO, [](int, int parity) { return parity + 1; }, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Declared before the receiver, so it is destroyed after it: the receiver's callback holds a
      // reference to it.
      collected_t collected;
      test_support::udp_receiver_t receiver {[&](auto datagram) {
        collected.add(datagram);
      }};
      auto session = start_bound_session(c.encryption, receiver, video_port(), "Start capturing Video");
      ASSERT_NE(nullptr, session);

      std::vector<bytes_t> originals {frame_bytes(5000, 1), frame_bytes(42000, 2), frame_bytes(250000, 3)};
      auto packets = mail::hub->queue<video::packet_t>("video_packets");
      for (std::size_t frame = 0; frame < originals.size(); ++frame) {
        // The frame's bytes are copied into the packet, because `originals` is compared with the
        // rebuilt frames later. Frame numbers start at 1.
        auto record = std::make_unique<video::packet_raw_generic>(bytes_t {originals[frame]}, static_cast<std::int64_t>(frame + 1), frame == 0);
        // This is a plain pointer, so the local `session` has to stay alive while the packet is
        // queued. It is set before the push, which hands the packet over.
        record->session_ref = session.get();
        packets->push(std::move(record));
      }

      const std::optional key = c.encryption ? std::optional {launch_key()} : std::nullopt;
      const auto packet_size = session->config.packetSize;
      std::vector<test_support::received_frame_t> frames;
      const bool all_arrived = test_support::eventually([&] {
        // Each poll rebuilds from the start with a fresh reassembler, since `take` returns all
        // datagrams so far and not just the new ones.
        test_support::video_reassembler_t probe {packet_size, key};
        for (const auto &datagram : collected.take()) {
          probe.add(datagram);
        }
        frames = probe.frames();
        // The count is compared first because `all_of` is true for an empty range; without it the
        // wait would end before anything arrived.
        return frames.size() == originals.size() && std::all_of(frames.begin(), frames.end(), [](const auto &frame) {
          return frame.complete;
        });
      });
      ASSERT_TRUE(all_arrived);

      const auto datagrams = collected.take();
      const auto dropped = choose_losses(datagrams, packet_size, key, c.lost);
      // The same datagrams are replayed with the chosen ones marked as dropped, so the loss is the
      // same for a given capture and does not depend on the network.
      test_support::video_reassembler_t client {packet_size, key};
      for (std::size_t number = 0; number < datagrams.size(); ++number) {
        client.add(datagrams[number], dropped[number]);
      }
      // The streamed part is evaluated only when the expectation fails, so `front()` is not called
      // on an empty list.
      EXPECT_TRUE(client.problems.empty()) << client.problems.front();
      frames = client.frames();
      // A frame that cannot be rebuilt must still be listed, with `complete` false, so the count
      // is the same in every case.
      ASSERT_EQ(originals.size(), frames.size());
      for (std::size_t frame = 0; frame < frames.size(); ++frame) {
        EXPECT_EQ(c.complete, frames[frame].complete);
        if (c.complete) {
          EXPECT_EQ(originals[frame], frames[frame].bytes);
        }
      }
      if (c.complete) {
        EXPECT_EQ(stream::FRAME_KIND_IDR, frames[0].frame_kind);
      }
      end_session(session);
    }
  }

  TEST_F(media_loopback, audio_parity_checks_and_restores_opus_packets) {
    for (int encryption : {0, stream::ENC_FLAG_AUDIO}) {
      SCOPED_TRACE(encryption);
      collected_t collected;
      test_support::udp_receiver_t receiver {[&](auto datagram) {
        collected.add(datagram);
      }};
      auto session = start_bound_session(encryption, receiver, audio_port(), "Start capturing Audio");
      ASSERT_NE(nullptr, session);
      auto packets = mail::hub->queue<audio::audio_packet_t>("audio_packets");
      // Four packets at a time, as an encoder's pace keeps the queue short.
      auto tone = encode_tone(40);
      for (std::size_t packet = 0; packet < tone.size(); ++packet) {
        packets->push(session.get(), std::move(tone[packet]));
        if (packet % 4 == 3) {
          ASSERT_TRUE(test_support::eventually([&] {
            // Each group of four packets yields four data and two parity datagrams: after packet 3
            // the wait is for 6, after packet 7 for 12, and after the last of the 40 for 60.
            return collected.size() >= (packet + 1) / 4 * 6;
          }));
        }
      }
      end_session(session);

      const std::optional key = encryption ? std::optional {launch_key()} : std::nullopt;
      const std::uint32_t key_id = 0x3039;
      auto datagrams = collected.take();
      test_support::audio_reassembler_t everything {key, key_id};
      for (const auto &datagram : datagrams) {
        everything.add(datagram);
      }
      EXPECT_TRUE(everything.problems.empty()) << everything.problems.front();
      EXPECT_GE(everything.verified_groups, 4);

      // The client loses the second packet of every group and restores it.
      test_support::audio_reassembler_t client {key, key_id};
      for (const auto &datagram : datagrams) {
        const bool data = datagram[1] == 97;
        // The sequence number is stored high byte first: bytes 0x01 and 0x05 give 261, and 261 % 4
        // is 1, so that data datagram is dropped.
        const auto sequence = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
        client.add(datagram, data && sequence % 4 == 1);
      }
      const auto original = everything.packets();
      const auto restored = client.packets();
      int recovered = 0;
      for (const auto &[sequence, packet] : restored) {
        if (packet.recovered) {
          ++recovered;
          // A restored payload is checked against the one that arrived in the pass without losses.
          // `at` throws if that pass lacks the sequence number, which fails the test too.
          EXPECT_EQ(original.at(sequence).payload, packet.payload);
        }
      }
      EXPECT_GE(recovered, 4);
    }
  }

  TEST_F(media_loopback, a_session_whose_audio_cannot_be_encrypted_ends_alone_and_the_others_stream_on) {
    // No session here ends by waiting for pings or control traffic.
    config::stream.ping_timeout = std::chrono::hours {1};
    collected_t streamed;
    test_support::udp_receiver_t streaming_receiver {[&](auto datagram) {
      streamed.add(datagram);
    }};
    // What arrives here is ignored; the receiver serves to send the pings that bind the broken
    // session.
    test_support::udp_receiver_t broken_receiver {[](auto) {}};
    auto streaming = start_bound_session(0, streaming_receiver, audio_port(), "Start capturing Audio");
    ASSERT_NE(nullptr, streaming);

    // A key the cipher cannot take: every payload of this session fails to encrypt.
    const std::string broken_payload = "0F1E2D3C4B5A6978";
    auto launch = make_launch();
    launch->aes_key.pop_back();
    // Both clients ping the same audio port from the same host, so the second session gets a
    // payload of its own.
    launch->ping_payload = broken_payload;
    auto broken = stream::session::alloc(make_config(0, 0, stream::ENC_FLAG_AUDIO), launch);
    ASSERT_EQ(0, stream::session::start(*broken, "127.0.0.1", boost::asio::ip::make_address("127.0.0.1")));
    sessions.push_back(broken);
    {
      // A capture of its own, opened after the first session was bound, keeps that session's
      // identical line from ending this wait early.
      test_support::log_capture_t bound_log;
      ASSERT_TRUE(test_support::eventually([&] {
        broken_receiver.ping(audio_port(), broken_payload);
        return bound_log.contains("Start capturing Audio");
      }));
    }

    test_support::log_capture_t log;
    auto packets = mail::hub->queue<audio::audio_packet_t>("audio_packets");
    auto tone = encode_tone(12);
    // The four packets give the failing session several chances to log, which the check for a
    // single line below depends on.
    for (std::size_t packet = 0; packet < 4; ++packet) {
      packets->push(broken.get(), std::move(tone[packet]));
    }
    // These are queued behind the broken session's packets, so their arrival shows that sending
    // went on after the failure.
    for (std::size_t packet = 4; packet < tone.size(); ++packet) {
      packets->push(streaming.get(), std::move(tone[packet]));
    }
    // Eight packets make two FEC groups: eight data and four parity datagrams.
    EXPECT_TRUE(test_support::eventually([&] {
      return streamed.size() >= 12;
    })) << "the other session's audio stopped with the broken one";
    EXPECT_TRUE(test_support::eventually([&] {
      return broken->state() == stream::session::state_e::STOPPING;
    }));
    EXPECT_EQ(stream::session::state_e::RUNNING, streaming->state());
    // The shutdown event covers the whole broadcast, so it must stay unset when just one session
    // fails.
    EXPECT_FALSE(mail::hub->event<bool>("broadcast_shutdown")->ready());
    const auto said = log.text();
    const std::string failure_line = "Couldn't encode audio packet";
    const auto first = said.find(failure_line);
    EXPECT_NE(std::string::npos, first) << said;
    // If the line is missing altogether, `first + 1` wraps to 0 and the search covers the whole
    // text again, so only the check above fails.
    EXPECT_EQ(std::string::npos, said.find(failure_line, first + 1)) << "logged once, not once per packet:\n" << said;
  }
}  // namespace
