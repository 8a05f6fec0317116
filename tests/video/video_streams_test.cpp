/**
 * @file tests/video/video_streams_test.cpp
 * @brief A session's video side end to end on the simulated desktop: the
 *        packets of `video::run_session`, decoded by FFmpeg, match the
 *        captured picture (PSNR), for H.264 and for HEVC Main10; with the
 *        header-replacement flag the replacements are [SPS] and [VPS, SPS]
 *        and the replaced stream decodes to the same pictures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/platform/capture.h"
#include "src/video/encode_loop.h"
#include "src/video/encoder.h"
#include "src/video/video_packet.h"
#include "src/video/video.h"
#include "tests/support/display_session.h"
#include "winsim/core.h"
#include "winsim/display.h"

namespace {
  using namespace std::chrono_literals;

  const std::u16string display1 = u"\\\\.\\DISPLAY1";
  // Half of the 1280 by 720 desktop that `SetUp` makes, in both directions. The equal aspect ratio
  // means the picture fills the stream without margins, so the reference and a decoded picture can
  // be compared sample by sample.
  constexpr int stream_width = 640;
  constexpr int stream_height = 360;
  /** Full-range Rec. 601, the colour the reference below converts to. */
  constexpr int full_range_rec601 = 1;

  // The initialiser is positional, so its order has to follow the fields of `video::config_t`. The
  // cases below pass format 0 for H.264 and 1 for HEVC, and dynamic range 1 for the 10-bit stream.
  video::config_t stream_config(int video_format, int dynamic_range) {
    return {stream_width, stream_height, 60, 0, 4000, 1, 0, full_range_rec601, video_format, dynamic_range, 0, 0};
  }

  /** The luma plane of a decoded picture, 8 or 16 bits a sample as decoded. */
  struct picture_t {
    int format = -1;
    // Row by row without padding, on the 8-bit scale whatever the decoded depth, so one reference
    // serves both depths.
    std::vector<double> luma;
    // The same visible luma rows as undivided raw bytes, for an exact comparison.
    std::string bytes;
  };

  /** Every picture of the stream, in order. */
  std::vector<picture_t> decode(const char *decoder, const std::vector<std::string> &packets) {
    std::vector<picture_t> pictures;
    const AVCodec *codec = avcodec_find_decoder_by_name(decoder);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    avcodec_open2(context, codec, nullptr);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // One packet may yield no picture or several, so this takes pictures until the decoder reports
    // that it wants more input or has ended; both are nonzero results.
    const auto drain = [&] {
      while (avcodec_receive_frame(context, frame) == 0) {
        picture_t picture;
        picture.format = frame->format;
        // Every format but these two is read as 16-bit samples, so another 8-bit format has to be
        // added here before a test can decode to it.
        const bool wide = frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P;
        for (int row = 0; row < frame->height; ++row) {
          // Rows are addressed by `linesize`, which can exceed the visible width because of
          // padding.
          const auto *line = frame->data[0] + row * frame->linesize[0];
          for (int column = 0; column < frame->width; ++column) {
            // Dividing by 4 brings a 10-bit sample to the 8-bit scale: 940 becomes 235.0. The
            // quotient stays fractional, so no precision is lost before the PSNR.
            picture.luma.push_back(wide ? reinterpret_cast<const std::uint16_t *>(line)[column] / 4.0 : line[column]);
          }
          picture.bytes.append(reinterpret_cast<const char *>(line), static_cast<std::size_t>(frame->width * (wide ? 2 : 1)));
        }
        pictures.push_back(std::move(picture));
      }
    };
    for (const auto &bytes : packets) {
      // `av_new_packet` also allocates the zeroed padding that FFmpeg's parsers may read past the
      // end; the string's own buffer doesn't promise it.
      av_new_packet(packet, static_cast<int>(bytes.size()));
      std::memcpy(packet->data, bytes.data(), bytes.size());
      EXPECT_EQ(0, avcodec_send_packet(context, packet));
      av_packet_unref(packet);
      drain();
    }
    // A null packet starts the flush: pictures the decoder still holds back come out in the last
    // `drain`. Without it the picture counts the tests assert could fall short.
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures;
  }

  /** The luma of one picture of the desktop as our capture delivers it, converted as a stream of `stream_config`. */
  std::vector<double> captured_luma() {
    std::vector<double> luma;
    auto display = platf::display(platf::mem_type_e::system, "", stream_config(0, 0));
    if (!display) {
      ADD_FAILURE() << "no display";
      return luma;
    }
    // Declared after `display`, so the image is released before the display that made it.
    std::shared_ptr<platf::img_t> captured;
    std::atomic<bool> cursor {false};
    display->capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
        // A call without a new frame leaves `captured` empty, and the result below then asks for
        // another round. The first real frame is kept and ends the capture.
        if (frame_captured) {
          captured = std::move(img);
        }
        return !captured;
      },
      [&](std::shared_ptr<platf::img_t> &img) {
        img = display->new_img();
        return img != nullptr;
      },
      &cursor);
    if (!captured) {
      ADD_FAILURE() << "no picture captured";
      return luma;
    }
    SwsContext *scaler = sws_getContext(captured->width, captured->height, AV_PIX_FMT_BGR0, stream_width, stream_height, AV_PIX_FMT_GRAY8, SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    // The output is full-range Rec. 601, as `stream_config` requests: black is 0 and white 255.
    // Brightness 0 and the two factors of 1 << 16, which is 1.0 in 16.16 fixed point, leave the
    // picture otherwise unchanged.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 0, sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16, 1 << 16);
    std::vector<std::uint8_t> gray(static_cast<std::size_t>(stream_width * stream_height));
    const std::uint8_t *source[] = {captured->data};
    const int source_stride[] = {captured->row_pitch};
    std::uint8_t *destination[] = {gray.data()};
    const int destination_stride[] = {stream_width};
    sws_scale(scaler, source, source_stride, 0, captured->height, destination, destination_stride);
    sws_freeContext(scaler);
    luma.assign(gray.begin(), gray.end());
    return luma;
  }

  // Decibels against a peak of 255. A mean squared error of 1 gives about 48.1 dB, and the 35 dB
  // limit used below corresponds to about 20.6. Empty or differently sized pictures score 0 and so
  // fail that limit; identical ones score 100, which avoids dividing by zero.
  double luma_psnr(const std::vector<double> &reference, const std::vector<double> &decoded) {
    if (reference.size() != decoded.size() || reference.empty()) {
      return 0;
    }
    double squared_error = 0;
    for (std::size_t index = 0; index < reference.size(); ++index) {
      squared_error += (reference[index] - decoded[index]) * (reference[index] - decoded[index]);
    }
    const double mean = squared_error / static_cast<double>(reference.size());
    return mean == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mean);
  }

  /** The packets of one session's first `count` frames, with the replacement list they carry. */
  struct stream_t {
    std::vector<std::string> packets;
    // Parallel to `packets`: the same index means the same frame.
    std::vector<bool> idr;
    std::shared_ptr<const video::packet_raw_t::replacement_list_t> replacements;
  };

  // Runs the session on its own thread and takes its packets from the hub's queue, which is
  // obtained before the thread starts. On a timeout the result holds fewer than `count` packets,
  // so callers check the size first.
  stream_t run_session(const video::config_t &config, std::size_t count) {
    stream_t stream;
    auto session_mail = std::make_shared<safe::mail_raw_t>();
    auto packets = mail::hub->queue<video::packet_t>("video_packets");
    std::thread video_thread {[&] {
      video::run_session(session_mail, config, nullptr);
    }};
    while (stream.packets.size() < count) {
      auto packet = packets->pop(10s);
      if (!packet) {
        // Records the failure and goes on, because the thread must still be stopped and joined
        // below; destroying a joinable `std::thread` terminates the process.
        ADD_FAILURE() << "no frame within 10 s";
        break;
      }
      stream.packets.emplace_back(reinterpret_cast<const char *>(packet->data()), static_cast<std::size_t>(packet->data_size()));
      stream.idr.push_back(packet->is_idr());
      // Overwritten for each frame, so the list of the last packet taken is the one kept.
      stream.replacements = packet->replacements;
    }
    session_mail->event<bool>("shutdown")->set(true);
    video_thread.join();
    return stream;
  }

  /** The stream as the packetiser sends it: each replacement applied once to every IDR frame. */
  std::vector<std::string> replaced_stream(const stream_t &stream) {
    // Works on a copy, as the test decodes the untouched packets too.
    auto packets = stream.packets;
    for (std::size_t index = 0; index < packets.size(); ++index) {
      if (!stream.idr[index] || !stream.replacements) {
        continue;
      }
      for (const auto &replacement : stream.replacements->entries) {
        // Only the first match is replaced, and a header that isn't found leaves the packet as it
        // is. The new header may differ in length, since the string is resized. Each later entry
        // searches the packet as already changed.
        const auto position = packets[index].find(replacement.old);
        if (position != std::string::npos) {
          packets[index].replace(position, replacement.old.size(), replacement._new);
        }
      }
    }
    return packets;
  }

  class video_streams: public testing::Test {
  protected:
    /** The display configuration the probe lists displays from, as the host starts it. */
    std::optional<test_support::display_session_t> displays;

    void SetUp() override {
      winsim::reset_all();
      auto adapter = winsim::display::default_adapter();
      // A still desktop without a pointer lets one captured reference stand for every frame of
      // every session.
      adapter.outputs.front().content = winsim::display::content_e::still;
      adapter.outputs.front().pointer_visible = false;
      adapter.outputs.front().mode.width = 1280;
      adapter.outputs.front().mode.height = 720;
      winsim::display::set_scene({adapter});
      displays.emplace();
      saved_video = config::video;
      saved_flags = config::general.flags;
      saved_hub = mail::hub;
      mail::hub = std::make_shared<safe::mail_raw_t>();
    }

    void TearDown() override {
      config::video = saved_video;
      config::general.flags = saved_flags;
      mail::hub = saved_hub;
      // `select_encoder` leaves its choice in globals, so they are cleared for the next test.
      video::chosen_encoder = nullptr;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      displays.reset();
      winsim::reset_all();
    }

    config::video_t saved_video;
    std::uint32_t saved_flags = 0;
    safe::mail_t saved_hub;
  };

  TEST_F(video_streams, sessions_decode_to_the_captured_picture) {
    struct case_t {
      const char *name;
      int hevc_mode;
      video::config_t config;
      const char *decoder;
      AVPixelFormat decoded_format;
    };
    const case_t cases[] = {
      {"H.264 (full range)", 0, stream_config(0, 0), "h264", AV_PIX_FMT_YUVJ420P},
      {"HEVC Main10", 3, stream_config(1, 1), "hevc", AV_PIX_FMT_YUV420P10LE},
    };
    const auto reference = captured_luma();
    ASSERT_FALSE(reference.empty());
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      config::video.hevc_mode = c.hevc_mode;
      ASSERT_EQ(0, video::select_encoder());
      // Mode 3 must survive the encoder probe, while the configured 0 is expected to become 1.
      ASSERT_EQ(c.hevc_mode == 3 ? 3 : 1, video::active_hevc_mode.load());

      const auto stream = run_session(c.config, 120);
      ASSERT_EQ(120u, stream.packets.size());
      ASSERT_TRUE(stream.idr.front());
      const auto pictures = decode(c.decoder, stream.packets);
      // One picture per packet, so an index into `pictures` is also a frame count; the limit of 30
      // below is half a second at 60 frames a second.
      ASSERT_EQ(120u, pictures.size());
      // Until the capture delivers its first image the session encodes its
      // blank one (a loaded machine can take a few frame intervals); from the
      // first captured picture on, every picture is the desktop.
      auto first_captured = std::find_if(pictures.begin(), pictures.end(), [&](const auto &picture) {
        return luma_psnr(reference, picture.luma) > 35.0;
      });
      ASSERT_NE(pictures.end(), first_captured);
      EXPECT_LT(first_captured - pictures.begin(), 30) << "blank pictures before the first captured one";
      // Starts at the score of identical pictures, so it can only fall.
      double worst = 100;
      for (auto picture = first_captured; picture != pictures.end(); ++picture) {
        worst = std::min(worst, luma_psnr(reference, picture->luma));
      }
      for (const auto &picture : pictures) {
        EXPECT_EQ(c.decoded_format, picture.format);
      }
      EXPECT_GT(worst, 35.0) << "lowest luma PSNR from the first captured picture on";
    }
  }

  TEST_F(video_streams, forced_header_replacement_decodes_to_the_same_pictures) {
    struct case_t {
      const char *name;
      video::config_t config;
      const char *decoder;
      std::vector<int> replaced_types;
    };
    const case_t cases[] = {
      {"H.264 [SPS]", stream_config(0, 0), "h264", {7}},
      {"HEVC [VPS, SPS]", stream_config(1, 0), "hevc", {32, 33}},
    };
    config::general.flags |= config::flag::force_video_header_replace;
    // Set before the probe, which runs once here and serves both cases.
    config::video.hevc_mode = 2;
    ASSERT_EQ(0, video::select_encoder());
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const auto stream = run_session(c.config, 30);
      ASSERT_EQ(30u, stream.packets.size());
      ASSERT_TRUE(stream.replacements);
      std::vector<int> types;
      for (const auto &replacement : stream.replacements->entries) {
        ASSERT_GT(replacement.old.size(), 5u);
        // Equal headers would make the picture comparison below pass without testing anything.
        EXPECT_NE(replacement.old, replacement._new);
        // The first byte after a four-byte start code. H.264 keeps the unit type in the low five
        // bits, so 0x67 gives 7; HEVC keeps it in the six bits above the lowest, so 0x40 gives 32
        // and 0x42 gives 33.
        const auto header = static_cast<std::uint8_t>(replacement.old[4]);
        types.push_back(c.replaced_types.front() == 7 ? header & 0x1f : (header >> 1) & 0x3f);
      }
      EXPECT_EQ(c.replaced_types, types);

      const auto original = decode(c.decoder, stream.packets);
      const auto replaced = decode(c.decoder, replaced_stream(stream));
      ASSERT_EQ(30u, original.size());
      ASSERT_EQ(original.size(), replaced.size());
      for (std::size_t index = 0; index < original.size(); ++index) {
        // Exact equality rather than a PSNR limit: both streams carry the same coded pictures, so
        // new headers must not change a single luma sample.
        EXPECT_EQ(original[index].bytes, replaced[index].bytes) << "picture " << index;
      }
    }
  }
}  // namespace
