/**
 * @file tests/support/media_decoder.cpp
 * @brief libavcodec and libopus decoding, picture motion and tone frequency.
 */
#include "tests/support/media_decoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <opus/opus.h>

namespace test_support {
  namespace {
    // Turns compressed video and audio back into pictures and samples, and measures them. The
    // video decoder keeps the luma of the last picture it returned, so frames must be passed in
    // stream order for the motion flag to mean anything. The Opus decoder appends to one growing
    // interleaved buffer, whose layout is the one the two measuring functions take.
    constexpr int stereo = 2;
    /** The longest Opus packet: 120 ms. */
    constexpr int max_frames_per_packet = opus_rate * 120 / 1000;
  }  // namespace

  video_decoder_t::video_decoder_t(bool hevc) {
    const auto *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) {
      error = "no decoder";
      return;
    }
    context = avcodec_alloc_context3(codec);
    picture = av_frame_alloc();
    packet = av_packet_alloc();
    // One thread, so every frame in gives its picture out at once.
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) != 0) {
      error = "decoder does not open";
      // Freeing also sets the pointer to null, which is what ready() and decode() test.
      avcodec_free_context(&context);
    }
  }

  video_decoder_t::~video_decoder_t() {
    // These calls accept null pointers, so a constructor that returned early needs no special
    // case.
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&context);
  }

  std::optional<decoded_picture_t> video_decoder_t::decode(const std::vector<std::uint8_t> &frame) {
    if (!context || frame.empty()) {
      return std::nullopt;
    }
    // The decoder reads up to its padding past the end.
    std::vector<std::uint8_t> padded(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), frame.data(), frame.size());
    packet->data = padded.data();
    packet->size = static_cast<int>(frame.size());
    const int sent = avcodec_send_packet(context, packet);
    // The packet only borrows the local buffer, so the pointer is cleared before that buffer goes
    // away.
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
      return std::nullopt;
    }
    if (avcodec_receive_frame(context, picture) != 0) {
      return std::nullopt;
    }
    decoded_picture_t decoded;
    decoded.width = picture->width;
    decoded.height = picture->height;
    decoded.key_frame = picture->key_frame != 0;
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(picture->width) * static_cast<std::size_t>(picture->height));
    // Rows are copied one by one because linesize may exceed the width, and the padding between
    // rows must not affect the comparison. One byte is taken per sample, as 8-bit formats store
    // luma.
    for (int row = 0; row < picture->height; ++row) {
      std::memcpy(luma.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(picture->width), picture->data[0] + static_cast<std::ptrdiff_t>(row) * picture->linesize[0], static_cast<std::size_t>(picture->width));
    }
    // The first picture never counts as moved. A single differing byte is enough, and so is a
    // change in the number of samples.
    decoded.moved = !previous_luma.empty() && luma != previous_luma;
    previous_luma = std::move(luma);
    av_frame_unref(picture);
    return decoded;
  }

  opus_stereo_decoder_t::opus_stereo_decoder_t() {
    int error = 0;
    decoder = opus_decoder_create(opus_rate, stereo, &error);
    if (error != OPUS_OK) {
      decoder = nullptr;
    }
  }

  opus_stereo_decoder_t::~opus_stereo_decoder_t() {
    if (decoder) {
      opus_decoder_destroy(decoder);
    }
  }

  bool opus_stereo_decoder_t::decode(const std::vector<std::uint8_t> &packet, int lost_frames) {
    if (!decoder) {
      return false;
    }
    std::vector<float> pcm(static_cast<std::size_t>(max_frames_per_packet) * stereo);
    // Null data asks libopus to conceal a loss, and the frame count then sets how much is made up:
    // 960 gives 20 ms. The cap keeps it within the buffer of 5760 frames.
    const int frames = packet.empty() ?
                         opus_decode_float(decoder, nullptr, 0, pcm.data(), std::min(lost_frames, max_frames_per_packet), 0) :
                         opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), max_frames_per_packet, 0);
    if (frames < 0) {
      return false;
    }
    // The count is per channel, so 960 frames append 1920 floats.
    samples.insert(samples.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(frames) * stereo);
    return true;
  }

  double tone_frequency(const std::vector<float> &interleaved, int channels, int channel, int sample_rate, double skip_seconds) {
    const auto frames = interleaved.size() / static_cast<std::size_t>(channels);
    // The extra 1 makes sure that a sample before the first one exists, even with nothing skipped.
    // Half a second at 48000 Hz starts at frame 24001.
    const auto first = static_cast<std::size_t>(skip_seconds * sample_rate) + 1;
    std::optional<double> first_crossing;
    double last_crossing = 0;
    int crossings = 0;
    for (std::size_t frame = first; frame < frames; ++frame) {
      const double before = interleaved[(frame - 1) * channels + channel];
      const double now = interleaved[frame * channels + channel];
      // Zero belongs to the upper side alone, so -0.1, 0, 0.1 counts once. It also keeps the
      // divisor below above zero.
      if (!(before < 0 && now >= 0)) {
        continue;
      }
      // A straight line between the two samples places the crossing: from -0.2 at frame 99 to 0.6
      // at frame 100 gives 99.25.
      const double at = static_cast<double>(frame - 1) + (-before / (now - before));
      if (!first_crossing) {
        first_crossing = at;
      }
      last_crossing = at;
      ++crossings;
    }
    if (crossings < 2) {
      return 0;
    }
    // There is one period fewer than crossings: 11 crossings spread over 480 samples at 48000 Hz
    // are 10 periods, so 1000 Hz.
    return (crossings - 1) * sample_rate / (last_crossing - *first_crossing);
  }

  double channel_level(const std::vector<float> &interleaved, int channels, int channel) {
    const auto frames = interleaved.size() / static_cast<std::size_t>(channels);
    // No samples count as silence, which also avoids dividing by zero.
    if (frames == 0) {
      return 0;
    }
    double sum = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const double sample = interleaved[frame * channels + channel];
      sum += sample * sample;
    }
    return std::sqrt(sum / static_cast<double>(frames));
  }
}  // namespace test_support
