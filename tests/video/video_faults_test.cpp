/**
 * @file tests/video/video_faults_test.cpp
 * @brief Faults of the video path that are mended: the D3D11VA device
 *        context without D3D11VA, client numbers an encoder cannot take,
 *        a failed parameter-set rewrite, a stopped or stale packet queue at
 *        probe time, and an encoder that never opens.
 */
#include <gtest/gtest.h>

#include <optional>

#include <climits>
#include <thread>
#include <variant>

extern "C" {
#include <libavutil/error.h>
}

#include <d3d11.h>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/video/avcodec_session.h"
#include "src/video/encode_loop.h"
#include "src/video/encoder.h"
#include "src/video/probe.h"
#include "src/video/video.h"
#include "src/video/video_colorspace.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_display.h"
#include "tests/support/display_session.h"
#include "winsim/core.h"

namespace {
  using namespace std::chrono_literals;

  // Drives the video path into its failure branches and checks that each ends in a defined way: an
  // error code, a null session, a log line, an empty replacement list or a raised shutdown. Tests
  // either open a session directly on a scripted test display or run the whole probe on the
  // simulated desktop, with a log capture created before the call whose lines they expect. They
  // change process-wide state, namely the configuration, the hub and the capability bits of the
  // software encoder, so the fixture puts it back after each test. The final test checks a
  // successful HDR session instead.
  const video::config_t h264_stream {640, 360, 60, 0, 2000, 1, 0, 1, 0, 0, 0, 0};

  // Besides the configuration and the hub, this fixture keeps the H.264 and HEVC capability bits,
  // because tests set and clear them by hand and a later probe or session would otherwise start
  // from those edits.
  class video_faults: public testing::Test {
  protected:
    /** The display configuration the probe lists displays from, as the host starts it. */
    std::optional<test_support::display_session_t> displays;

    void SetUp() override {
      winsim::reset_all();
      saved_video = config::video;
      displays.emplace();
      saved_hub = mail::hub;
      saved_h264 = video::software.h264.capabilities;
      saved_hevc = video::software.hevc.capabilities;
      mail::hub = std::make_shared<safe::mail_raw_t>();
    }

    // The display session goes before the simulator is reset, the reverse of the order in SetUp.
    void TearDown() override {
      config::video = saved_video;
      mail::hub = saved_hub;
      video::software.h264.capabilities = saved_h264;
      video::software.hevc.capabilities = saved_hevc;
      video::chosen_encoder = nullptr;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      displays.reset();
      winsim::reset_all();
    }

    /** An H.264 session of the software descriptor on a test display. */
    std::unique_ptr<video::avcodec_encode_session_t> open_session(test_support::test_display_t &display, const video::config_t &config) {
      // Stands in for a probe run. A session needs this bit: the test that clears it after probing
      // sees the video side give up.
      video::software.h264.set(video::PASSED, true);
      auto device = display.create_avcodec_device(platf::pixel_format_e::yuv420p);
      // The colour space has to be on the device before the session is opened with it.
      device->colorspace = video::colorspace_from_client(config, false);
      return video::open_avcodec_session(&display, video::software, config, display.width, display.height, device);
    }

    config::video_t saved_video;
    safe::mail_t saved_hub;
    video::capability_bits_t saved_h264;
    video::capability_bits_t saved_hevc;
  };

  TEST_F(video_faults, d3d11_device_context_without_d3d11va_gives_an_error_and_keeps_the_device) {
    test_support::display_script_t script;
    script.gpu_memory = true;
    test_support::test_display_t display {script};
    auto device = display.create_avcodec_device(platf::pixel_format_e::nv12);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->data);
    auto *d3d11_device = static_cast<ID3D11Device *>(device->data);
    // Release returns the count after its decrement, so an AddRef and Release pair reads the count
    // without changing it: 2 goes to 3 and back, and 2 is returned. The same pair after the failed
    // call shows whether a reference was lost or leaked.
    d3d11_device->AddRef();
    const auto references_before = d3d11_device->Release();

    test_support::log_capture_t log;
    const auto result = video::d3d11_hwdevice_init(device.get());
    ASSERT_TRUE(std::holds_alternative<int>(result));
    // The variant holds an int on failure; AVERROR turns ENOSYS into FFmpeg's negative error form.
    EXPECT_EQ(AVERROR(ENOSYS), std::get<int>(result));
    EXPECT_TRUE(log.contains("Failed to create FFMpeg hardware device context: ")) << log.text();
    d3d11_device->AddRef();
    EXPECT_EQ(references_before, d3d11_device->Release());
  }

  TEST_F(video_faults, sessions_refuse_frame_rates_and_bitrates_an_encoder_cannot_take) {
    struct case_t {
      const char *name;
      int framerate;
      int bitrate_kbps;
      const char *line;
    };
    // The last case passes as a kbit/s int, but times 1000 it is about 2.1 * 10^12 bit/s, far
    // beyond a 32-bit value. The log line quotes the client's number unchanged.
    const case_t cases[] = {
      {"no frame rate", 0, 2000, "Refusing a frame rate of 0 fps"},
      {"negative frame rate", -30, 2000, "Refusing a frame rate of -30 fps"},
      {"no bitrate", 60, 0, "Refusing a bitrate of 0 kbit/s"},
      {"bit/s beyond 32 bits", 60, INT_MAX, "Refusing a bitrate of 2147483647 kbit/s"},
    };
    // Pinned so that the refusals come from the client's numbers and do not depend on the
    // configuration loaded before the test.
    config::video.max_bitrate = 0;
    test_support::test_display_t display {{}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto config = h264_stream;
      config.framerate = c.framerate;
      config.bitrate = c.bitrate_kbps;
      test_support::log_capture_t log;
      EXPECT_FALSE(open_session(display, config));
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    EXPECT_TRUE(open_session(display, h264_stream)) << "the same display and descriptor serve a sane stream";
  }

  TEST_F(video_faults, a_failed_rewrite_leaves_the_parameter_sets_in_place) {
    test_support::test_display_t display {{}};
    auto session = open_session(display, h264_stream);
    ASSERT_TRUE(session);
    // An HEVC rewrite of an H.264 packet reads nothing: both pairs come back empty.
    session->rewrite_mode = 2;
    auto img = display.new_img();
    test_support::test_display_t::paint_moving_picture(*img, 0);
    ASSERT_EQ(0, session->convert(*img));
    session->request_idr_frame();
    safe::queue_t<video::packet_t> packets;
    // An encoder may take several frames before it delivers, so frames 1 to 29 are offered and the
    // loop stops at the first packet. The limit keeps a silent encoder from hanging the test; the
    // pop after it would then have nothing to take.
    for (int frame = 1; !packets.ready() && frame < 30; ++frame) {
      ASSERT_EQ(0, session->encode(frame, packets, nullptr, std::nullopt));
    }
    auto packet = packets.pop();
    ASSERT_TRUE(packet);
    // The list itself must exist even though it holds no entry: the packet points at it, and the
    // next check reads through that pointer.
    ASSERT_TRUE(packet->replacements);
    EXPECT_TRUE(packet->replacements->entries.empty()) << "an empty side would strip the SPS from every IDR frame";
  }

  TEST_F(video_faults, the_probe_ignores_a_stopped_or_stale_stream_queue) {
    auto packets = mail::hub->queue<video::packet_t>("video_packets");
    // The hub's stream queue gets a leftover packet and is then stopped. A probe that took its
    // trial packets from this queue would read the leftover or find the queue closed, and would
    // not select the software encoder.
    packets->push(std::make_unique<video::packet_raw_generic>(std::vector<std::uint8_t> {0, 0, 0, 1, 9}, 1, true));
    packets->stop();
    ASSERT_EQ(0, video::select_encoder());
    EXPECT_EQ(&video::software, video::chosen_encoder.load());
    EXPECT_TRUE(video::software.h264.has(video::PASSED));
  }

  TEST_F(video_faults, a_trial_without_a_packet_gives_up_and_a_stale_stream_packet_does_not_pass_it) {
    // The probe's default-reference trial.
    const video::config_t trial {1920, 1080, 60, 6000, 1000, 1, 0, 1, 0, 0, 0, 0};
    // Built from the limit constant, so the expected text follows when the number of trial calls
    // changes.
    const std::string gave_up_line = "Trial encode gave no packet after " + std::to_string(video::max_trial_encode_calls) + " frames";
    // No probe runs here, so all capabilities are granted by hand and the outcome depends on the
    // encoder's output alone.
    video::software.h264.set_all(true);
    auto stream_packets = mail::hub->queue<video::packet_t>("video_packets");
    // 0x65 & 0x1f is 5, an IDR slice. A trial that looked into the stream's queue would find a
    // believable key frame there and pass although its own encoder gave nothing.
    stream_packets->push(std::make_unique<video::packet_raw_generic>(std::vector<std::uint8_t> {0, 0, 0, 1, 0x65}, 1, true));

    test_support::display_script_t holding_back;
    // x264 keeps this many frames for its look-ahead before the first packet leaves it: far more than a trial encodes.
    holding_back.codec_options = {{"x264-params", "rc-lookahead=250:mbtree=1"}};
    test_support::test_display_t silent_display {holding_back};
    test_support::log_capture_t log;
    EXPECT_EQ(-1, video::trial_encode(silent_display, video::software, trial));
    EXPECT_TRUE(log.contains(gave_up_line)) << log.text();
    EXPECT_TRUE(stream_packets->ready()) << "the stream's queue is not the trial's";

    test_support::test_display_t display {{}};
    // A result of zero or more is a pass; only a negative one is a failure. This second trial
    // shows that the first failed because of the look-ahead option and not because of the
    // descriptor or the stream.
    EXPECT_LE(0, video::trial_encode(display, video::software, trial)) << "the same descriptor passes when its encoder delivers";
  }

  TEST_F(video_faults, a_probe_whose_encoder_gives_no_packet_ends_with_the_error_line) {
    // Without zero-latency tuning x264 holds back its look-ahead and frame threads: no trial sees a packet.
    config::video.sw_preset = "medium";
    config::video.sw_tune = "";
    test_support::log_capture_t log;
    // The failure has to travel up from the single trial to the probe's result, so both the
    // trial's line and the final startup line are expected, and no encoder may stay chosen.
    EXPECT_EQ(-1, video::select_encoder());
    EXPECT_TRUE(log.contains("Trial encode gave no packet after " + std::to_string(video::max_trial_encode_calls) + " frames")) << log.text();
    EXPECT_TRUE(log.contains("Unable to find display or encoder during startup.")) << log.text();
    EXPECT_EQ(nullptr, video::chosen_encoder.load());
  }

  TEST_F(video_faults, the_probe_retries_a_display_that_fails_once) {
    struct case_t {
      const char *name;
      int failures;
      int result;
    };
    // The count is how many calls in a row fail. One failure uses up the first attempt and the
    // second succeeds; two failures use up both attempts, and the probe returns -1.
    const case_t cases[] = {
      {"one failure: the retry finds the display", 1, 0},
      {"a failure in both attempts", 2, -1},
    };
    config::video.encoder = "software";
    // Duplication only: with the setting empty a failed duplication falls back to Windows.Graphics.Capture.
    config::video.capture = "ddx";
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::fail_next("CreateDXGIFactory1", E_FAIL, c.failures);
      EXPECT_EQ(c.result, video::select_encoder());
      // Rebuilds the simulated desktop between cases, in the same order as TearDown and SetUp, so
      // a failure still pending cannot reach the next case.
      displays.reset();
      winsim::reset_all();
      displays.emplace();
    }
  }

  TEST_F(video_faults, an_encoder_that_never_opens_ends_the_sessions_video_side) {
    ASSERT_EQ(0, video::select_encoder());
    // Cleared only after the probe has chosen the encoder: run_session then has an encoder to use,
    // but each attempt to open its H.264 session fails.
    video::software.h264.set(video::PASSED, false);
    auto session_mail = std::make_shared<safe::mail_raw_t>();
    auto shutdown = session_mail->event<bool>("shutdown");
    test_support::log_capture_t log;
    std::thread video_thread {[&] {
      video::run_session(session_mail, h264_stream, nullptr);
    }};
    // Bounded: about two seconds of backing off, then the video side raises the session's shutdown itself.
    video_thread.join();
    // Nothing in the test raises this event, so finding it ready shows that the video side did it.
    EXPECT_TRUE(shutdown->ready());
    EXPECT_TRUE(log.contains("times in a row; ending the stream's video")) << log.text();
  }
  using video_hdr = video_faults;

  TEST_F(video_hdr, an_hdr_stream_carries_the_displays_mastering_metadata) {
    test_support::display_script_t script;
    script.hdr = true;
    // Chromaticities are counted in steps of 1/50000, so red x is 34000 / 50000 = 0.68. Peak
    // luminance is in whole nits, while the minimum is in steps of 1/10000: 50 means 0.005 nits.
    script.hdr_metadata.display_primaries[0] = {34000, 16000};
    script.hdr_metadata.display_primaries[1] = {13250, 34500};
    script.hdr_metadata.display_primaries[2] = {7500, 3000};
    script.hdr_metadata.white_point = {15635, 16450};
    script.hdr_metadata.max_display_luminance = 1000;
    script.hdr_metadata.min_display_luminance = 50;
    script.hdr_metadata.max_content_light_level = 800;
    script.hdr_metadata.max_frame_average_light_level = 400;
    test_support::test_display_t display {script};
    video::software.hevc.set(video::PASSED, true);
    // An HDR session needs the dynamic-range bit as well as the passed bit; both are set by hand
    // because no probe has run.
    video::software.hevc.set(video::DYNAMIC_RANGE, true);
    const video::config_t hdr_stream {640, 360, 60, 0, 2000, 1, 0, 4, 1, 1, 0, 0};

    auto device = display.create_avcodec_device(platf::pixel_format_e::yuv420p10);
    device->colorspace = video::colorspace_from_client(hdr_stream, display.hdr_active());
    // Ten bits show that the client's request and the display's HDR state together led to an HDR
    // colour space; the metadata checks below build on that.
    ASSERT_EQ(10, device->colorspace.bit_depth);
    auto session = video::open_avcodec_session(&display, video::software, hdr_stream, display.width, display.height, device);
    ASSERT_TRUE(session);
    // The metadata is already on the device's frame once the session is open, so nothing has to be
    // encoded to read it.
    const AVFrame *frame = session->device->frame;
    const auto *mastering_side_data = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    ASSERT_TRUE(mastering_side_data);
    const auto &mastering = *reinterpret_cast<const AVMasteringDisplayMetadata *>(mastering_side_data->data);
    // av_cmp_q returns 0 for equal values whatever the terms, so 34000/50000 would also match a
    // reduced 17/25. The first index is the primary, the second is x or y.
    EXPECT_EQ(0, av_cmp_q(av_make_q(34000, 50000), mastering.display_primaries[0][0]));
    EXPECT_EQ(0, av_cmp_q(av_make_q(16450, 50000), mastering.white_point[1]));
    EXPECT_EQ(0, av_cmp_q(av_make_q(1000, 1), mastering.max_luminance));
    EXPECT_EQ(0, av_cmp_q(av_make_q(50, 10000), mastering.min_luminance));
    // The content light levels are a separate side-data entry, so they can be missing even when
    // the mastering data is there.
    const auto *light_side_data = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    ASSERT_TRUE(light_side_data);
    EXPECT_EQ(800u, reinterpret_cast<const AVContentLightMetadata *>(light_side_data->data)->MaxCLL);
  }
}  // namespace
