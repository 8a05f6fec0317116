/**
 * @file tests/video/video_parameter_sets_test.cpp
 * @brief The H.264 SPS rewrite on real libx264 first packets: `old` is the
 *        packet's own bytes, `new` carries VUI, and the stream with the
 *        replacement applied still decodes.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "src/video/cbs.h"

namespace {
  /** The first packet of a libx264 stream of one grey frame. */
  std::string first_packet(AVCodecContext *&context, int refs) {
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    context = avcodec_alloc_context3(codec);
    context->width = 320;
    context->height = 240;
    context->time_base = AVRational {1, 60};
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->refs = refs;
    context->color_range = AVCOL_RANGE_JPEG;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    EXPECT_EQ(0, avcodec_open2(context, codec, nullptr));
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 320;
    frame->height = 240;
    av_frame_get_buffer(frame, 0);
    for (int plane = 0; plane < 3; ++plane) {
      memset(frame->data[plane], 128, static_cast<std::size_t>(frame->linesize[plane]) * (plane ? 120 : 240));
    }
    avcodec_send_frame(context, frame);
    avcodec_send_frame(context, nullptr);
    AVPacket *packet = av_packet_alloc();
    EXPECT_EQ(0, avcodec_receive_packet(context, packet));
    std::string bytes {reinterpret_cast<const char *>(packet->data), static_cast<std::size_t>(packet->size)};
    av_packet_free(&packet);
    av_frame_free(&frame);
    return bytes;
  }

  int decoded_pictures(const std::string &stream) {
    const AVCodec *codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext *context = avcodec_alloc_context3(codec);
    avcodec_open2(context, codec, nullptr);
    AVPacket *packet = av_packet_alloc();
    packet->data = reinterpret_cast<std::uint8_t *>(const_cast<char *>(stream.data()));
    packet->size = static_cast<int>(stream.size());
    AVFrame *frame = av_frame_alloc();
    int pictures = 0;
    if (avcodec_send_packet(context, packet) == 0) {
      avcodec_send_packet(context, nullptr);
      while (avcodec_receive_frame(context, frame) == 0) {
        ++pictures;
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures;
  }

  TEST(video_parameter_sets, h264_sps_rewrite_keeps_old_bytes_and_adds_vui) {
    for (const int refs : {0, 1}) {
      SCOPED_TRACE(refs);
      AVCodecContext *context = nullptr;
      const auto packet = first_packet(context, refs);
      const auto pair = cbs::rewrite_h264_sps(context, packet);
      avcodec_free_context(&context);
      ASSERT_FALSE(pair.old.empty());
      ASSERT_FALSE(pair._new.empty());
      const auto position = packet.find(pair.old);
      ASSERT_NE(std::string::npos, position);
      EXPECT_TRUE(cbs::sps_has_vui(pair._new, 0));

      auto replaced = packet;
      replaced.replace(position, pair.old.size(), pair._new);
      EXPECT_EQ(1, decoded_pictures(replaced));
    }
  }

  TEST(video_parameter_sets, truncated_or_foreign_input_gives_empty_results) {
    const std::string inputs[] = {std::string {"\0\0\0\1\x67\x64", 6}, std::string {"not a stream"}, std::string {}};
    for (const auto &input : inputs) {
      AVCodecContext context {};
      const auto pair = cbs::rewrite_h264_sps(&context, input);
      EXPECT_TRUE(pair.old.empty());
      EXPECT_TRUE(pair._new.empty());
      EXPECT_FALSE(cbs::sps_has_vui(input, 0));
    }
  }
}  // namespace
