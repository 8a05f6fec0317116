/**
 * @file tests/audio/audio_pipeline_test.cpp
 * @brief A session's audio end to end: `audio::capture` on a session hub
 *        against the substitute's speakers, its packets on "audio_packets"
 *        decoded with libopus's multistream decoder.
 */
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include <opus/opus_multistream.h>

#include "src/audio/audio.h"
#include "src/core/globals.h"
#include "src/core/threads.h"
#include "tests/audio/audio_scene.h"

namespace {
  using namespace std::chrono_literals;

  constexpr int rate = 48000;
  constexpr int max_decoded_frames = 5760;  // 120 ms, the most one Opus packet holds

  /** Frequency of a sine from its rising zero crossings, interpolated between samples. */
  double estimate_frequency(const std::vector<float> &samples, int channels, int channel, std::size_t first_frame) {
    // Positions are in frames and may be fractional, which keeps the estimate finer than one
    // sample.
    std::vector<double> crossings;
    const std::size_t frames = samples.size() / channels;
    // Starts at frame 1 at the earliest, since each step also reads the frame before.
    for (std::size_t frame = std::max<std::size_t>(first_frame, 1); frame < frames; ++frame) {
      const double before = samples[(frame - 1) * channels + channel];
      const double now = samples[frame * channels + channel];
      if (before < 0 && now >= 0) {
        // A straight line between both samples gives the crossing. With -0.25 before and 0.75 now,
        // -0.25 / -1.0 puts it 0.25 of a frame after the earlier sample.
        crossings.push_back(static_cast<double>(frame - 1) + before / (before - now));
      }
    }
    // Too few crossings for an estimate, as with silence. The 0 fails the callers' comparisons,
    // and the return keeps `front` and `back` off an empty vector.
    if (crossings.size() < 10) {
      return 0;
    }
    // n crossings enclose n - 1 periods: 11 crossings spread over 1000 frames give 10 × 48000 /
    // 1000 = 480 Hz.
    return (crossings.size() - 1) * rate / (crossings.back() - crossings.front());
  }

  struct collected_t {
    std::vector<audio::audio_packet_t> packets;
    std::size_t max_packet_bytes = 0;
  };

  // Runs `audio::capture` on a thread of its own, as a session does. Control goes in through the
  // session's shutdown event and the stepped audio; results come out of the packet queue, which
  // all sessions share through the global hub.
  class audio_pipeline: public test_support::audio_scene_t {
  protected:
    void SetUp() override {
      audio_scene_t::SetUp();
      saved_hub = mail::hub;
      // A hub of its own for each test keeps packets of one test from reaching another. The queue
      // is fetched by the name under which the encoder posts.
      mail::hub = std::make_shared<safe::mail_raw_t>();
      packets = mail::hub->queue<audio::audio_packet_t>("audio_packets");
      session = std::make_shared<safe::mail_raw_t>();
      winsim::audio::set_pacing(winsim::audio::pacing_e::stepped);
    }

    void TearDown() override {
      // First of all, because the capture thread uses the hub and the simulated devices. It also
      // covers tests that an assertion ended early: destroying a thread that is still joinable
      // would terminate the program.
      stop();
      packets.reset();
      mail::hub = saved_hub;
      audio_scene_t::TearDown();
    }

    /** The session holds its shutdown event for its whole life, as a streaming session does. */
    void start(const audio::config_t &config) {
      shutdown = session->event<bool>("shutdown");
      // The address of `channel_tag` identifies the session in its packets; the value behind it
      // plays no part. Assigning to `capture_thread` requires that the previous thread was joined.
      capture_thread = std::thread {audio::capture, session, config, &channel_tag};
    }

    void stop() {
      // Makes a repeated call harmless: after a join the thread is no longer joinable, so
      // `TearDown` can call this even when the test already did.
      if (capture_thread.joinable()) {
        shutdown->set(true);
        capture_thread.join();
      }
    }

    /** Feeds `duration` of audio in 100 ms steps, taking the packets each step gives. */
    void feed(std::chrono::milliseconds duration, int packet_duration_ms, collected_t &collected) {
      for (auto fed = 0ms; fed < duration; fed += 100ms) {
        ASSERT_TRUE(winsim::audio::step(100ms));
        // A step of 100 ms gives 20 packets of 5 ms or 10 of 10 ms, so the packet duration must
        // divide 100. Taking them all before the next step keeps packets from piling up.
        for (int packet = 0; packet < 100 / packet_duration_ms; ++packet) {
          // Encoding runs on another thread, so the packet may arrive some time after the step has
          // returned.
          auto next = packets->pop(5s);
          ASSERT_TRUE(next) << "packet " << packet << " of the step at " << fed.count() << " ms\n" << log.text();
          EXPECT_EQ(next->first, &channel_tag);
          // The size is read before the packet is moved away.
          collected.max_packet_bytes = std::max(collected.max_packet_bytes, next->second.size());
          collected.packets.push_back(std::move(*next));
        }
      }
    }

    /** Interleaved float samples of every packet, decoded with the session's parameters. */
    static std::vector<float> decode(const collected_t &collected, const audio::opus_layout_t &params) {
      int status = 0;
      // Stream count, coupling and mapping must equal the encoder's, or the samples land on wrong
      // channels. One decoder serves all packets in order, because Opus carries state from one
      // packet to the next.
      auto *decoder = opus_multistream_decoder_create(rate, params.channels, params.streams, params.coupled, params.mapping, &status);
      EXPECT_EQ(status, OPUS_OK);
      std::vector<float> samples;
      std::vector<float> buffer(static_cast<std::size_t>(max_decoded_frames) * params.channels);
      for (const auto &packet : collected.packets) {
        const int frames = opus_multistream_decode_float(decoder, packet.second.data(), static_cast<opus_int32>(packet.second.size()), buffer.data(), max_decoded_frames, 0);
        EXPECT_GT(frames, 0);
        // Opus returns frames per channel, or a negative error code. The `max` turns an error into
        // an empty range, so a bad packet fails the check above without an invalid copy.
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + std::max(frames, 0) * params.channels);
      }
      opus_multistream_decoder_destroy(decoder);
      return samples;
    }

    static audio::config_t session_config(int channels, int packet_duration_ms, std::uint32_t flags = 0) {
      audio::config_t config {};
      config.packetDuration = packet_duration_ms;
      config.numChannels = channels;
      config.flags = flags;
      return config;
    }

    safe::mail_t saved_hub;
    safe::mail_t session;
    safe::event_post_t<bool> shutdown;
    safe::queue_post_t<audio::audio_packet_t> packets;
    std::thread capture_thread;
    int channel_tag = 0;
  };

  TEST_F(audio_pipeline, the_default_tone_arrives_at_440_hz_on_both_channels) {
    const auto config = session_config(2, 5);
    start(config);
    ASSERT_TRUE(winsim::audio::wait_for_running_streams(1, 5s));
    collected_t collected;
    feed(400ms, 5, collected);
    stop();

    EXPECT_EQ(collected.packets.size(), 80u) << "one packet per 5 ms of audio";
    // `stop` has joined the capture thread, so no packet can still be on its way when the queue is
    // checked.
    EXPECT_FALSE(packets->ready()) << "nothing beyond what the audio gave";
    EXPECT_LE(collected.max_packet_bytes, audio::max_packet_bytes);
    RecordProperty("max_packet_bytes", static_cast<int>(collected.max_packet_bytes));
    const auto samples = decode(collected, audio::stream_params(config));
    // 400 ms × 48 frames per ms × 2 channels = 38400 samples: nothing was lost or added on the
    // way.
    EXPECT_EQ(samples.size(), 400u * 48 * 2);
    for (int channel = 0; channel < 2; ++channel) {
      // Skips the first 4800 frames, 100 ms, so that the codec's start-up does not disturb the
      // estimate.
      const auto tone_hz = estimate_frequency(samples, 2, channel, rate / 10);
      EXPECT_NEAR(tone_hz, 440.0, 3.0) << "channel " << channel;
      if (channel == 0) {
        RecordProperty("tone_hz", std::to_string(tone_hz));
      }
    }
    EXPECT_TRUE(log.contains("Opus initialized: 48 kHz, 2 channels, 96 kbps (total), LOWDELAY"));
  }

  TEST_F(audio_pipeline, surround_layouts_carry_each_channel_on_its_own_channel) {
    // One distinct tone per channel, further apart than the tolerance of 3 Hz, so that swapped or
    // mixed channels show up.
    const std::vector<double> tones {300, 440, 550, 660, 770, 880, 990, 1100};
    winsim::audio::play_tones(tones);
    struct case_t {
      const char *name;
      audio::config_t config;
    };
    // Clients ask 5 ms packets at these bitrates: 10 ms of 7.1 at high
    // quality would not fit the packet's 1400 bytes.
    auto client_layout = session_config(6, 5, audio::FLAG_SURROUND_PARAMS | audio::FLAG_HOST_AUDIO);
    // The values are channels, streams, coupled streams and mapping. Opus numbers decoded channels
    // from the coupled streams on: 0 to 3 are the two pairs, 4 and 5 the single streams. Channels
    // 2 and 3 thus use the single streams, channels 4 and 5 the second pair. The last two entries
    // lie beyond the six channels.
    client_layout.surroundParams = {6, 4, 2, {0, 1, 4, 5, 2, 3, 0, 0}};
    const case_t cases[] {
      {"5.1", session_config(6, 5, audio::FLAG_HOST_AUDIO)},
      {"5.1 high quality", session_config(6, 5, audio::FLAG_HOST_AUDIO | audio::FLAG_HIGH_QUALITY)},
      {"7.1", session_config(8, 5, audio::FLAG_HOST_AUDIO)},
      {"7.1 high quality", session_config(8, 5, audio::FLAG_HOST_AUDIO | audio::FLAG_HIGH_QUALITY)},
      {"client layout", client_layout},
    };
    for (const auto &[name, config] : cases) {
      SCOPED_TRACE(name);
      // A new mailbox for each round, since the previous session's shutdown event is already set.
      session = std::make_shared<safe::mail_raw_t>();
      start(config);
      ASSERT_TRUE(winsim::audio::wait_for_running_streams(1, 5s));
      collected_t collected;
      feed(300ms, 5, collected);
      stop();
      // The largest case runs at 2048000 bit/s: 5 ms take about 1280 bytes, while 10 ms would take
      // 2560.
      EXPECT_LE(collected.max_packet_bytes, audio::max_packet_bytes);
      const auto params = audio::stream_params(config);
      const auto samples = decode(collected, params);
      for (int channel = 0; channel < params.channels; ++channel) {
        EXPECT_NEAR(estimate_frequency(samples, params.channels, channel, rate / 10), tones[channel], 3.0) << "channel " << channel;
      }
      // A stream left over would satisfy the next round's wait before its own capture had started.
      ASSERT_TRUE(winsim::audio::streams().empty());
    }
  }

  TEST_F(audio_pipeline, a_default_change_mid_stream_reinitializes_and_the_tone_goes_on) {
    const auto config = session_config(2, 10);
    start(config);
    ASSERT_TRUE(winsim::audio::wait_for_running_streams(1, 5s));
    collected_t collected;
    feed(200ms, 10, collected);

    winsim::audio::add_endpoint(headphones());
    // The console role only: one notification, so one reinitialisation.
    winsim::audio::set_default(headphones().id, 0);
    // Feeding waits until the new device's stream runs; a step made earlier could still go to the
    // old one.
    ASSERT_TRUE(winsim::audio::wait_for_running_stream_on(headphones().id, 5s));
    // Collected apart from the earlier packets, so that their good tone cannot hide a failure
    // after the change.
    collected_t after_change;
    feed(300ms, 10, after_change);
    stop();

    EXPECT_TRUE(log.contains("Reinitializing audio capture"));
    // This decoder joins in mid-stream. The skipped first 100 ms give it time to settle, and the
    // 200 ms left hold about 88 periods of 440 Hz.
    const auto samples = decode(after_change, audio::stream_params(config));
    EXPECT_NEAR(estimate_frequency(samples, 2, 0, rate / 10), 440.0, 3.0);
    EXPECT_NEAR(estimate_frequency(samples, 2, 1, rate / 10), 440.0, 3.0);
  }

  TEST_F(audio_pipeline, a_surround_session_plays_on_the_virtual_sink_and_puts_the_default_back) {
    winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
    const auto config = session_config(6, 10);
    start(config);
    ASSERT_TRUE(winsim::audio::wait_for_running_stream_on(winsim::audio::virtual_speakers_id, 5s));
    EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::virtual_speakers_id);
    const auto virtual_device = winsim::audio::endpoint(winsim::audio::virtual_speakers_id);
    EXPECT_EQ(virtual_device->mix_format.channels, 6) << "the virtual device was switched to the layout";
    EXPECT_EQ(virtual_device->device_format->valid_bits, 24) << "at the default device's bit depth";
    // Returns only when capture has ended, so the default must be back by the next line.
    stop();
    EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::default_speakers_id);
  }

  TEST_F(audio_pipeline, a_second_session_never_changes_the_default_sink) {
    winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
    start(session_config(2, 10));
    // The first session must be running before the second starts, so that it is certainly the one
    // that sets up the sink.
    ASSERT_TRUE(winsim::audio::wait_for_running_stream_on(winsim::audio::virtual_speakers_id, 5s));
    auto second_session = std::make_shared<safe::mail_raw_t>();
    int second_tag = 0;
    auto second_shutdown = second_session->event<bool>("shutdown");
    std::thread second {audio::capture, second_session, session_config(6, 10), &second_tag};
    ASSERT_TRUE(winsim::audio::wait_for_running_streams(2, 5s));
    // The second session asks for six channels, so a format call made on its behalf would show up
    // as 6.
    for (const auto &call : winsim::audio::device_format_calls()) {
      EXPECT_EQ(call.format.channels, 2) << "only the first session's stereo sink was set up";
    }
    // The sessions end in this order to show that the default returns with the last one and not
    // with whichever stops first.
    second_shutdown->set(true);
    second.join();
    EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::virtual_speakers_id) << "the first session still holds the context";
    stop();
    EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::default_speakers_id);
  }

  TEST_F(audio_pipeline, without_stream_audio_nothing_is_posted) {
    // The base class puts the audio settings back in `TearDown`.
    config::audio.stream_audio = false;
    start(session_config(2, 5));
    stop();
    EXPECT_FALSE(packets->ready());
    EXPECT_TRUE(winsim::audio::streams().empty());
  }

  TEST_F(audio_pipeline, requests_opus_cannot_serve_leave_the_session_without_audio) {
    struct case_t {
      const char *name;
      audio::config_t config;
      const char *logged;
      // Whether capture gets as far as a running microphone although the request cannot be
      // encoded.
      bool captures;
    };
    auto refused_layout = session_config(6, 10, audio::FLAG_SURROUND_PARAMS);
    // Four coupled streams out of two in total: coupled streams are part of the stream count, so
    // Opus refuses the layout.
    refused_layout.surroundParams = {6, 2, 4, {0, 1, 2, 3, 4, 5, 0, 0}};
    const case_t cases[] {
      {"packet duration", session_config(2, 7), "Unsupported audio packet duration [7 ms]", false},
      {"packet duration of zero", session_config(2, 0), "Unsupported audio packet duration [0 ms]", false},
      {"layout Opus refuses", refused_layout, "Couldn't create Opus encoder for 6 channels, 2 streams, 4 coupled", true},
    };
    for (const auto &[name, config, logged, captures] : cases) {
      SCOPED_TRACE(name);
      session = std::make_shared<safe::mail_raw_t>();
      // The log runs through all rounds. Only the text added from here on belongs to this case.
      const auto logged_before = log.text().size();
      start(config);
      if (captures) {
        // Capture goes on; only the encoder is never used.
        ASSERT_TRUE(winsim::audio::wait_for_running_streams(1, 5s));
        ASSERT_TRUE(winsim::audio::step(100ms));
      }
      stop();
      const auto lines = log.text().substr(logged_before);
      // The message must appear exactly when capture never began: present for both packet
      // durations, absent for the refused layout.
      EXPECT_EQ(lines.find("Unable to initialize audio capture. The stream will not have audio.") != std::string::npos, !captures);
      EXPECT_NE(lines.find(logged), std::string::npos) << lines;
      EXPECT_FALSE(packets->ready());
      // A refused session must not stop the queue, which belongs to the hub and serves other
      // sessions as well.
      EXPECT_TRUE(packets->running());
    }
  }

  TEST_F(audio_pipeline, an_encoding_error_ends_only_that_sessions_encoding) {
    // A frame size Opus cannot encode, which capture itself never lets through.
    auto samples = std::make_shared<safe::queue_t<audio::sample_frame_t>>(audio::sample_queue_capacity);
    std::thread encoder {audio::encode_thread, samples, session_config(2, 7), &channel_tag};
    // 7 ms × 48 frames = 336 frames of two channels. Opus takes 5 or 10 ms frames, but nothing of
    // 7 ms.
    samples->push(audio::sample_frame_t(336 * 2));
    // Nobody stops the sample queue, so the join returns only because the error itself ends the
    // encoder.
    encoder.join();
    EXPECT_TRUE(log.contains("Couldn't encode audio: "));
    EXPECT_TRUE(packets->running()) << "the queue keeps serving the other sessions";
  }

  TEST_F(audio_pipeline, an_encoding_thread_that_cannot_be_made_ends_the_session) {
    // Refuses by name, so other threads can still be made. The test starts the capture thread
    // directly and is not affected.
    threads::set_refusal([](std::string_view name) {
      return name == "audio::encode";
    });
    start(session_config(2, 5));
    // A bound only against a hang: capture ends the session on its own.
    const bool ended = shutdown->peek(10s);
    // Lifted before the checks, so that the refusal does not outlast the one session it is meant
    // for.
    threads::set_refusal({});
    EXPECT_TRUE(ended) << "the session goes on without its audio encoder\n" << log.text();
    stop();
    EXPECT_TRUE(log.contains("Couldn't start thread [audio::encode]: ")) << log.text();
    EXPECT_TRUE(log.contains("Audio couldn't be encoded; ending the session")) << log.text();
    EXPECT_TRUE(winsim::audio::streams().empty()) << "the microphone is let go";
    EXPECT_FALSE(packets->ready());

    // Threads can be made again: the next session's audio arrives.
    session = std::make_shared<safe::mail_raw_t>();
    start(session_config(2, 5));
    ASSERT_TRUE(winsim::audio::wait_for_running_streams(1, 5s));
    collected_t collected;
    feed(100ms, 5, collected);
    // 100 ms / 5 ms = 20 packets. This session is still running at the end, and `TearDown` stops
    // it.
    EXPECT_EQ(collected.packets.size(), 20u);
  }
}  // namespace
