/**
 * @file src/audio/audio.h
 * @brief A client's audio request and the Opus stream layouts that serve it.
 */
#pragma once

#include <array>
#include <cstdint>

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
}  // namespace audio
