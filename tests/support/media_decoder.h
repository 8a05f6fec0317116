/**
 * @file tests/support/media_decoder.h
 * @brief What a client does with the frames and audio packets it rebuilt:
 *        decodes H.264 or HEVC with libavcodec and Opus with libopus, tells
 *        whether the picture moves between frames and measures the tone
 *        frequency of each audio channel.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct OpusDecoder;

namespace test_support {
  /** One decoded picture, as far as the tests look at it. */
  struct decoded_picture_t {
    int width = 0;
    int height = 0;
    bool key_frame = false;
    /** True when its luma differs from the picture decoded before it. */
    bool moved = false;
  };

  /**
   * @brief A libavcodec decoder for one stream of H.264 or HEVC access
   *        units, one frame in, at most one picture out (no frame delay:
   *        the host's streams carry no B-frames).
   */
  class video_decoder_t {
  public:
    /** @param hevc HEVC when true, H.264 otherwise. */
    explicit video_decoder_t(bool hevc);
    ~video_decoder_t();

    video_decoder_t(const video_decoder_t &) = delete;
    video_decoder_t &operator=(const video_decoder_t &) = delete;

    /** False when the decoder could not be opened (the reason is in `error`). */
    bool ready() const {
      return context != nullptr;
    }

    /** Decodes one frame's bytes; none when the decoder refused them or gave no picture yet. */
    std::optional<decoded_picture_t> decode(const std::vector<std::uint8_t> &frame);

    std::string error;

  private:
    AVCodecContext *context = nullptr;
    AVFrame *picture = nullptr;
    AVPacket *packet = nullptr;
    std::vector<std::uint8_t> previous_luma;
  };

  /** The sample rate of every Opus stream the host sends. */
  inline constexpr int opus_rate = 48000;

  /**
   * @brief Decodes Opus packets of one stereo stream at 48 kHz into
   *        interleaved samples; a missing packet (empty) is concealed.
   */
  class opus_stereo_decoder_t {
  public:
    opus_stereo_decoder_t();
    ~opus_stereo_decoder_t();

    opus_stereo_decoder_t(const opus_stereo_decoder_t &) = delete;
    opus_stereo_decoder_t &operator=(const opus_stereo_decoder_t &) = delete;

    /** Appends the packet's samples (or, for an empty packet, `lost_frames` concealed ones); false on a decode error. */
    bool decode(const std::vector<std::uint8_t> &packet, int lost_frames);

    /** Interleaved left/right samples decoded so far. */
    std::vector<float> samples;

  private:
    ::OpusDecoder *decoder = nullptr;
  };

  /**
   * The frequency of the strongest tone in one channel of interleaved
   * samples, in Hz, from the rising zero crossings (interpolated between
   * samples) of the part after `skip_seconds`; 0 when fewer than two
   * crossings were found.
   */
  double tone_frequency(const std::vector<float> &interleaved, int channels, int channel, int sample_rate, double skip_seconds);

  /** The root mean square of one channel, to tell a tone from silence. */
  double channel_level(const std::vector<float> &interleaved, int channels, int channel);
}  // namespace test_support
