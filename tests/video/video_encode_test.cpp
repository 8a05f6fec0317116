/**
 * @file tests/video/video_encode_test.cpp
 * @brief The probe with the real libx264 and libx265 on the simulated
 *        desktop, and a session's video side decoded back with FFmpeg.
 */
#include <gtest/gtest.h>

#include <optional>

#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/video/encode_loop.h"
#include "src/video/encoder.h"
#include "src/video/video.h"
#include "tests/support/display_session.h"
#include "winsim/core.h"

namespace {
  using namespace std::chrono_literals;

  // Runs the encoder probe and one streaming session against the simulated desktop and checks the
  // resulting H.264 stream by decoding it. The fixture saves the global video configuration and
  // mail hub, installs a fresh hub, and clears the probe's global results afterwards, so no test
  // sees another's state. The session test probes first, lets run_session fill the hub's packet
  // queue from its own thread, then ends that thread through the shutdown event of the session's
  // mail.
  class video_probe: public testing::Test {
  protected:
    /** The display configuration the probe lists displays from, as the host starts it. */
    std::optional<test_support::display_session_t> displays;

    void SetUp() override {
      winsim::reset_all();
      saved_video = config::video;
      displays.emplace();
      saved_hub = mail::hub;
      mail::hub = std::make_shared<safe::mail_raw_t>();
    }

    void TearDown() override {
      config::video = saved_video;
      mail::hub = saved_hub;
      video::chosen_encoder = nullptr;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      displays.reset();
      winsim::reset_all();
    }

    config::video_t saved_video;
    safe::mail_t saved_hub;
  };

  TEST_F(video_probe, selects_software_with_the_configured_hevc_mode) {
    struct case_t {
      int hevc_mode;
      int expected_mode;
    };
    // Setting 0 leaves the choice to the probe, which reports mode 1 here; setting 3 comes back as
    // 3. The second round probes again without a reset in between.
    for (const auto &c : {case_t {0, 1}, case_t {3, 3}}) {
      SCOPED_TRACE(c.hevc_mode);
      config::video.hevc_mode = c.hevc_mode;
      ASSERT_EQ(0, video::select_encoder());
      EXPECT_EQ(&video::software, video::chosen_encoder.load());
      EXPECT_EQ(c.expected_mode, video::active_hevc_mode.load());
      EXPECT_EQ(1, video::active_av1_mode.load());
      EXPECT_TRUE(video::software.h264.has(video::PASSED));
      EXPECT_TRUE(video::software.h264.has(video::VUI_PARAMETERS));
    }
  }

  /** Decodes every packet; the number of pictures decoded. */
  int decode_all(const char *decoder_name, std::vector<video::packet_t> &packets) {
    const AVCodec *codec = avcodec_find_decoder_by_name(decoder_name);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    EXPECT_EQ(0, avcodec_open2(context, codec, nullptr));
    AVPacket *av_packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int pictures = 0;
    for (auto &packet : packets) {
      // The AVPacket only borrows these bytes: it has no buffer reference, so freeing it later
      // leaves the packet's memory to its owner.
      av_packet->data = packet->data();
      av_packet->size = static_cast<int>(packet->data_size());
      EXPECT_EQ(0, avcodec_send_packet(context, av_packet));
      while (avcodec_receive_frame(context, frame) == 0) {
        ++pictures;
      }
    }
    // A null packet starts draining, which brings out pictures the decoder still holds; without it
    // the count could fall short.
    avcodec_send_packet(context, nullptr);
    while (avcodec_receive_frame(context, frame) == 0) {
      ++pictures;
    }
    av_frame_free(&frame);
    av_packet_free(&av_packet);
    avcodec_free_context(&context);
    return pictures;
  }

  TEST_F(video_probe, a_session_encodes_the_desktop_into_decodable_frames) {
    ASSERT_EQ(0, video::select_encoder());
    auto session_mail = std::make_shared<safe::mail_raw_t>();
    auto packets = mail::hub->queue<video::packet_t>("video_packets");
    video::config_t config {1280, 720, 60, 0, 5000, 1, 0, 1, 0, 0, 0, 0};

    std::thread video_thread {[&] {
      video::run_session(session_mail, config, nullptr);
    }};
    std::vector<video::packet_t> received;
    while (received.size() < 30) {
      auto packet = packets->pop(5s);
      ASSERT_TRUE(packet);
      received.push_back(std::move(packet));
    }
    // Shutdown has to be raised before the join, because the session's thread encodes until it
    // sees it.
    session_mail->event<bool>("shutdown")->set(true);
    video_thread.join();

    ASSERT_TRUE(received.front()->is_idr());
    const auto *first = received.front()->data();
    EXPECT_EQ(0, first[0]);
    EXPECT_EQ(0, first[1]);
    EXPECT_EQ(0, first[2]);
    EXPECT_EQ(1, first[3]);
    // After the four-byte start code, the low five bits of the NAL header give the type: 0x67 &
    // 0x1f is 7, an SPS, so a decoder can start on this packet.
    EXPECT_EQ(7, first[4] & 0x1f);
    for (std::size_t index = 0; index < received.size(); ++index) {
      // Frame numbers start at 1 and have no gaps: element 0 carries 1 and element 29 carries 30.
      EXPECT_EQ(static_cast<std::int64_t>(index + 1), received[index]->frame_index());
    }
    EXPECT_EQ(30, decode_all("h264", received));
  }
}  // namespace
