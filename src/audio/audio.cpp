/**
 * @file src/audio/audio.cpp
 * @brief The Opus stream table.
 */
#include "src/audio/audio.h"

#include <chrono>

#include <opus/opus_multistream.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/core/threads.h"
#include "src/platform/common.h"

namespace audio {
  namespace {
    // Turns a client's audio request into Opus packets on a queue shared by the sessions. A layout
    // row, possibly overridden by the client, fixes channels and frame size; capture then takes a
    // reference to the shared sink context, picks the sink, opens a microphone and pushes frames
    // to its own encoding thread. The first capture of a context may switch the default sink, and
    // the context's stop handler puts the old one back. When capturing cannot start, the session
    // stays up without sound until its shutdown event.
    constexpr std::uint8_t identity_mapping[8] {0, 1, 2, 3, 4, 5, 6, 7};
  }  // namespace

  // Coupled streams carry two channels each; high quality gives every
  // surround channel a stream of its own.
  const std::array<opus_layout_t, 6> opus_layouts {{
    {48000, 2, 1, 1, identity_mapping, 96000},
    {48000, 2, 1, 1, identity_mapping, 512000},
    {48000, 6, 4, 2, identity_mapping, 256000},
    {48000, 6, 6, 0, identity_mapping, 1536000},
    {48000, 8, 5, 3, identity_mapping, 450000},
    {48000, 8, 8, 0, identity_mapping, 2048000},
  }};

  // Rows come in pairs, normal before high quality, so the order of `opus_layouts` must match
  // these indexes: 6 channels in high quality give 2 + 1 = 3.
  int layout_index(int channels, bool high_quality) {
    int index;
    switch (channels) {
      case 2:
        index = 0;
        break;
      case 6:
        index = 2;
        break;
      case 8:
        index = 4;
        break;
      default:
        // Returns at once, so an unknown count gets the normal stereo row even when high quality
        // was asked for.
        return 0;
    }
    return high_quality ? index + 1 : index;
  }

  // Sample rate and bitrate stay those of the row chosen by `numChannels`, even for a
  // client-defined layout. With such a layout `mapping` points into `config`, so the caller must
  // keep that object alive as long as it uses the result; a temporary would leave the pointer
  // dangling.
  opus_layout_t stream_params(const config_t &config) {
    auto params = opus_layouts[layout_index(config.numChannels, config.flags & FLAG_HIGH_QUALITY)];
    if (config.flags & FLAG_SURROUND_PARAMS) {
      params.channels = config.surroundParams.channels;
      params.streams = config.surroundParams.streams;
      params.coupled = config.surroundParams.coupled;
      params.mapping = config.surroundParams.mapping.data();
    }
    return params;
  }

  bool is_valid_packet_duration(int packet_duration_ms) {
    switch (packet_duration_ms) {
      case 5:
      case 10:
      case 20:
      case 40:
      case 60:
        return true;
      default:
        return false;
    }
  }

  // 48000 Hz and 5 ms give 48000 * 5 / 1000 = 240 samples per channel. Multiplying before dividing
  // keeps the integer result exact.
  int frame_size(const opus_layout_t &params, const config_t &config) {
    return params.sample_rate * config.packetDuration / 1000;
  }

  namespace {
    using shutdown_event_t = safe::event_post_t<bool>;

    // A function-local static is built on first use, so nothing touches the platform's audio
    // before the first reference is taken.
    safe::refcounted_t<audio_ctx_t> &audio_ctx_holder() {
      static safe::refcounted_t<audio_ctx_t> holder {begin_sink_control, end_sink_control};
      return holder;
    }

    /** The default read at start, else the configured "audio_sink"; may be empty. */
    const std::string &sink_to_restore(const audio_ctx_t &ctx) {
      return ctx.sinks.default_sink.empty() ? config::audio.audio_sink : ctx.sinks.default_sink;
    }

    /** The configured sink, else the current default; a virtual sink of the layout when the client does not keep the sound on the host. */
    std::string choose_sink(const audio_ctx_t &ctx, const config_t &config, int channels) {
      std::string sink = config::audio.audio_sink.empty() ? ctx.sinks.default_sink : config::audio.audio_sink;
      const auto &virtual_sinks = ctx.sinks.virtual_sinks;
      // Keeping the sound on the host needs a real sink to play it; when neither the configuration
      // nor the system names one, a virtual sink is used despite the flag.
      if (!virtual_sinks || ((config.flags & FLAG_HOST_AUDIO) && !sink.empty())) {
        return sink;
      }
      switch (channels) {
        case 2:
          return virtual_sinks->stereo;
        case 6:
          return virtual_sinks->surround51;
        case 8:
          return virtual_sinks->surround71;
        default:
          // No virtual sink matches other channel counts, which a client-defined layout can bring,
          // so the real sink is used, possibly an empty name.
          return sink;
      }
    }

    void wait_for_shutdown(const shutdown_event_t &shutdown_event) {
      shutdown_event->peek();
    }

    /** Logs, waits for the session's end; the session goes on without audio. */
    void run_without_audio(const shutdown_event_t &shutdown_event) {
      BOOST_LOG(error) << "Unable to initialize audio capture. The stream will not have audio.";
      wait_for_shutdown(shutdown_event);
    }

    std::unique_ptr<platf::mic_t> make_microphone(audio_ctx_t &ctx, const config_t &config, const opus_layout_t &params, int samples_per_channel) {
      return ctx.control->microphone(params.mapping, params.channels, static_cast<std::uint32_t>(params.sample_rate), static_cast<std::uint32_t>(samples_per_channel),
                                     config.flags & FLAG_CONTINUOUS_AUDIO, config.flags & FLAG_HOST_AUDIO);
    }

    /** A new microphone after a device change, tried every 5 seconds until one comes or the session ends (then empty). */
    std::unique_ptr<platf::mic_t> reinit_microphone(audio_ctx_t &ctx, const config_t &config, const opus_layout_t &params, int samples_per_channel, const shutdown_event_t &shutdown_event) {
      while (true) {
        if (auto mic = make_microphone(ctx, config, params, samples_per_channel)) {
          return mic;
        }
        BOOST_LOG(warning) << "Couldn't re-initialize audio input";
        // The wait doubles as the retry delay and the shutdown check, so a session that ends
        // meanwhile does not have to sit out the full 5 seconds.
        if (shutdown_event->peek(std::chrono::seconds {5})) {
          return nullptr;
        }
      }
    }

    using encoder_t = std::unique_ptr<OpusMSEncoder, decltype(&opus_multistream_encoder_destroy)>;

    /** Constant-bitrate, restricted low-delay encoder; empty (logged) when Opus refuses the layout. */
    encoder_t make_encoder(const opus_layout_t &params) {
      int status = OPUS_OK;
      encoder_t encoder {opus_multistream_encoder_create(params.sample_rate, params.channels, params.streams, params.coupled, params.mapping, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &status),
                         &opus_multistream_encoder_destroy};
      // The status is checked along with the pointer, and the empty result still carries the
      // deleter because the type has no default for it.
      if (!encoder || status != OPUS_OK) {
        BOOST_LOG(error) << "Couldn't create Opus encoder for " << params.channels << " channels, " << params.streams << " streams, " << params.coupled
                         << " coupled: " << opus_strerror(status);
        return {nullptr, &opus_multistream_encoder_destroy};
      }
      opus_multistream_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(params.bitrate));
      // With variable bitrate off, packet size follows from bitrate and duration: 96000 bits per
      // second over 5 ms are 60 bytes, and 2048000 are 1280, within `max_packet_bytes`.
      opus_multistream_encoder_ctl(encoder.get(), OPUS_SET_VBR(0));
      return encoder;
    }
  }  // namespace

  // Runs for the first reference and again after the last one was dropped, so it resets the claim
  // and the restore mark for the new round of captures. Returning 0 without a control still counts
  // as started; users must test `control` themselves.
  int begin_sink_control(audio_ctx_t &ctx) {
    ctx.sink_claimed = std::make_unique<std::atomic<bool>>(false);
    ctx.restore_default = false;
    ctx.control = platf::make_audio_control();
    if (!ctx.control) {
      BOOST_LOG(warning) << "There will be no audio";
      return 0;
    }
    auto sinks = ctx.control->sink_info();
    if (!sinks) {
      // Dropping the control keeps the rule that a context with a control also has its sinks read.
      ctx.control.reset();
      BOOST_LOG(warning) << "There will be no audio";
      return 0;
    }
    ctx.sinks = std::move(*sinks);
    return 0;
  }

  // Does nothing unless a capture claimed the sink and chose one other than the default, so a
  // default the user set meanwhile is not overwritten needlessly.
  void end_sink_control(audio_ctx_t &ctx) {
    if (!ctx.restore_default || !ctx.control) {
      return;
    }
    const auto &sink = sink_to_restore(ctx);
    if (sink.empty()) {
      return;
    }
    ctx.control->set_sink(sink);
  }

  audio_ctx_ref_t acquire_audio_ctx() {
    return audio_ctx_holder().ref();
  }

  bool audio_ctx_sink_ready(const audio_ctx_ref_t &ctx) {
    if (!ctx || !ctx->control) {
      return false;
    }
    const auto &sink = sink_to_restore(*ctx);
    return !sink.empty() && ctx->control->is_sink_available(sink);
  }

  void capture(safe::mail_t mail, config_t config, void *channel_data) {
    auto shutdown_event = mail->event<bool>("shutdown");
    if (!config::audio.stream_audio) {
      wait_for_shutdown(shutdown_event);
      return;
    }
    // Checked before anything is sized from it: a client's duration that
    // Opus cannot encode would otherwise make every packet fail.
    if (!is_valid_packet_duration(config.packetDuration)) {
      BOOST_LOG(error) << "Unsupported audio packet duration [" << config.packetDuration << " ms]";
      run_without_audio(shutdown_event);
      return;
    }
    const auto params = stream_params(config);
    const int samples_per_channel = frame_size(params, config);

    auto ctx = acquire_audio_ctx();
    if (!ctx) {
      return;
    }
    if (!ctx->control) {
      run_without_audio(shutdown_event);
      return;
    }

    const auto sink = choose_sink(*ctx, config, params.channels);
    // Only one capture per context start wins this exchange; later sessions leave the default sink
    // as the first one set it, even if they would choose another. `restore_default` is set before
    // the switch is tried, so the stop handler also acts after a failed attempt.
    if (!ctx->sink_claimed->exchange(true)) {
      ctx->restore_default = sink != ctx->sinks.default_sink;
      if (ctx->restore_default && ctx->control->set_sink(sink) != 0) {
        run_without_audio(shutdown_event);
        return;
      }
    }

    // Opened after the sink switch, because the microphone records whichever sink is default.
    auto mic = make_microphone(*ctx, config, params, samples_per_channel);
    if (!mic) {
      run_without_audio(shutdown_event);
      return;
    }

    platf::set_thread_priority(platf::thread_level_e::critical);
    auto samples = std::make_shared<safe::queue_t<sample_frame_t>>(sample_queue_capacity);
    auto encoder = threads::start("audio::encode", encode_thread, samples, config, channel_data);
    if (!encoder.joinable()) {
      // Like any session whose thread cannot be made, this one ends; its
      // video side ends on the shutdown event.
      BOOST_LOG(error) << "Audio couldn't be encoded; ending the session";
      shutdown_event->set(true);
      return;
    }

    // Samples are interleaved, so a frame holds all channels: 240 samples of 6 channels make 1440
    // floats.
    const auto frame_length = static_cast<std::size_t>(samples_per_channel) * params.channels;
    while (mic && !shutdown_event->ready()) {
      sample_frame_t frame(frame_length);
      const auto status = mic->sample(frame);
      if (status == platf::capture_result_e::ok) {
        samples->push(std::move(frame));
      } else if (status == platf::capture_result_e::reinit) {
        BOOST_LOG(info) << "Reinitializing audio capture";
        // The old microphone is released before a new one is opened. If the session ends during
        // the retries, `mic` stays empty and the loop condition stops the capture.
        mic.reset();
        mic = reinit_microphone(*ctx, config, params, samples_per_channel, shutdown_event);
      } else if (status != platf::capture_result_e::timeout) {
        // A timeout just goes round to check for shutdown again; other failures end capturing,
        // while the session goes on silently.
        break;
      }
    }

    // Stopping the queue is what lets the encoder's pop return empty; joining first would wait
    // forever on an idle thread.
    samples->stop();
    encoder.join();
    wait_for_shutdown(shutdown_event);
  }

  void encode_thread(sample_queue_t samples, config_t config, void *channel_data) {
    auto packets = mail::hub->queue<audio_packet_t>("audio_packets");
    // Derived again from this thread's own copy of `config`, so a client-defined mapping does not
    // point into the capturing thread's copy.
    const auto params = stream_params(config);

    platf::set_thread_name("audio::encode");
    platf::set_thread_priority(platf::thread_level_e::high);

    auto encoder = make_encoder(params);
    if (!encoder) {
      return;
    }
    BOOST_LOG(info) << "Opus initialized: " << params.sample_rate / 1000 << " kHz, " << params.channels << " channels, " << params.bitrate / 1000 << " kbps (total), LOWDELAY";

    const int samples_per_channel = frame_size(params, config);
    while (auto frame = samples->pop()) {
      // Each packet needs a new buffer, since the previous one was moved into the shared queue; it
      // starts at full size and is cut to the bytes written.
      util::buffer_t<std::uint8_t> packet {max_packet_bytes};
      const auto bytes = opus_multistream_encode_float(encoder.get(), frame->data(), samples_per_channel, packet.data(), static_cast<opus_int32>(packet.size()));
      if (bytes < 0) {
        // Only this session's encoding ends: "audio_packets" is shared by
        // every session and keeps serving the others.
        BOOST_LOG(error) << "Couldn't encode audio: " << opus_strerror(bytes);
        return;
      }
      packet.truncate(static_cast<std::size_t>(bytes));
      packets->push(channel_data, std::move(packet));
    }
  }
}  // namespace audio
