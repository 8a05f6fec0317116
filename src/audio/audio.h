/**
 * @file src/audio/audio.h
 * @brief A client's audio request and the Opus stream layouts that serve it.
 */
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "src/core/buffer.h"
#include "src/core/thread_safe.h"
#include "src/platform/audio.h"

namespace audio {
  /** Bits of `config_t::flags`. */
  enum config_flag_e : std::uint32_t {
    FLAG_HIGH_QUALITY = 1 << 0,
    /** The client asked for the sound to keep playing on the host. */
    FLAG_HOST_AUDIO = 1 << 1,
    /** `surroundParams` holds a client-defined layout. */
    FLAG_SURROUND_PARAMS = 1 << 2,
    /** The client wants a packet every period, silence included. */
    FLAG_CONTINUOUS_AUDIO = 1 << 3,
  };

  /**
   * @brief A client's audio request, filled from the RTSP announcement and
   *        the launch request; passed by value.
   */
  struct config_t {
    /** Milliseconds of audio per Opus packet. */
    int packetDuration;
    /** Requested channel count; 2, 6 and 8 select a layout. */
    int numChannels;
    /** Requested speaker mask; carried, not read by the audio side. */
    int channelMask;
    /** A client-defined Opus layout, valid only with `FLAG_SURROUND_PARAMS`. */
    struct {
      int channels;
      int streams;
      int coupled;
      std::array<std::uint8_t, 8> mapping;
    } surroundParams;
    std::uint32_t flags;
  };

  /** One row of the Opus stream table. */
  struct opus_layout_t {
    int sample_rate;
    int channels;
    int streams;
    int coupled;
    const std::uint8_t *mapping;
    /** Bits per second over all streams. */
    int bitrate;
  };

  /** Stereo, 5.1 and 7.1, each in normal and then high quality. */
  extern const std::array<opus_layout_t, 6> opus_layouts;

  /**
   * @brief The row of `opus_layouts` for a channel count: 2 gives 0, 6 gives
   *        2, 8 gives 4, each plus 1 for high quality; any other count 0.
   */
  int layout_index(int channels, bool high_quality);

  /**
   * @brief The parameters a session streams with: the table row for its
   *        channel count and quality, with a client-defined layout's
   *        channels, streams, coupled streams and mapping in place of the
   *        row's when `FLAG_SURROUND_PARAMS` is set.
   *
   * `mapping` points into the table or into the config it was made from.
   */
  opus_layout_t stream_params(const config_t &config);

  /** Packet durations in milliseconds that Opus can encode in one packet: 5, 10, 20, 40 and 60. */
  bool is_valid_packet_duration(int packet_duration_ms);

  /** Samples per channel in one packet: sample rate × packet duration / 1000. */
  int frame_size(const opus_layout_t &params, const config_t &config);

  /** Most bytes one Opus packet may take. */
  inline constexpr std::size_t max_packet_bytes = 1400;

  /**
   * @brief One element of the process-wide mail queue "audio_packets": the
   *        channel data given to `capture` (never read here) and one Opus
   *        multistream packet of at most `max_packet_bytes`.
   */
  using audio_packet_t = std::pair<void *, util::buffer_t<std::uint8_t>>;

  /** Interleaved float samples of one packet period. */
  using sample_frame_t = std::vector<float>;

  /** The queue between a capture and its encoding thread (30 frames). */
  using sample_queue_t = std::shared_ptr<safe::queue_t<sample_frame_t>>;

  /** Sample frames that may wait for the encoder before the backlog is dropped. */
  inline constexpr std::uint32_t sample_queue_capacity = 30;

  /**
   * @brief The process-wide audio context: which sink is default while
   *        streaming, and what to put back when the last user is gone.
   *
   * Written by `begin_sink_control` only; read afterwards without a lock,
   * except `sink_claimed` (exchanged atomically) and `restore_default`
   * (written by the first capture, read by `end_sink_control` after every
   * capture let go).
   */
  struct audio_ctx_t {
    /** The first capture that exchanges it to true alone may change the default sink. */
    std::unique_ptr<std::atomic<bool>> sink_claimed;
    /** Empty when the platform offers no audio control; then nothing is captured. */
    std::unique_ptr<platf::audio_control_t> control;
    /** A capture changed the default sink; the stop handler puts the old one back. */
    bool restore_default = false;
    /** The sinks when the context started. */
    platf::sink_info_t sinks;
  };

  /** One reference to the shared audio context; dropping the last one restores the sink. */
  using audio_ctx_ref_t = safe::refcounted_t<audio_ctx_t>::holder_t;

  /** A reference to the shared context, started on first use; empty when its start failed. */
  audio_ctx_ref_t acquire_audio_ctx();

  /** True when the sink to restore (the default read at start, else "audio_sink") is present now. */
  bool audio_ctx_sink_ready(const audio_ctx_ref_t &ctx);

  /** The context's start handler: reads the sinks (always 0; without control when that fails). */
  int begin_sink_control(audio_ctx_t &ctx);

  /** The context's stop handler: puts the default sink back when a capture changed it. */
  void end_sink_control(audio_ctx_t &ctx);

  /**
   * @brief Runs a session's audio on the calling thread: captures the
   *        default sink and posts Opus packets on "audio_packets" with
   *        `channel_data`, until the session hub's "shutdown" event holds a
   *        value. Without audio (disabled, or capture failed) it just waits
   *        for that event. When the encoding thread cannot be made it raises
   *        that event itself, ending the session.
   */
  void capture(safe::mail_t mail, config_t config, void *channel_data);

  /**
   * @brief Body of a capture's encoding thread: encodes the sample frames
   *        popped from `samples` until the queue stops, or until encoding
   *        fails (logged; only this session's encoding ends).
   */
  void encode_thread(sample_queue_t samples, config_t config, void *channel_data);
}  // namespace audio
