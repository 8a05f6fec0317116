/**
 * @file tests/e2e/streaming_e2e_test.cpp
 * @brief The real `lumivane` program streams the simulated desktop and its
 *        tone to a GameStream client that paired by the PIN typed on the
 *        host's standard input, and the client's input reaches the
 *        substitute's devices: H.264 plain and fully encrypted, and HEVC.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/e2e_host.h"

namespace {
  using namespace std::chrono_literals;
  using test_support::e2e_host_t;
  using test_support::stream_report_t;
  using test_support::stream_request_t;

  constexpr auto stream_time = 5s;
  constexpr double tone_hz = 440;
  constexpr double tone_tolerance_hz = 3;

  /** Launches "Desktop", receives for the stream time with input half-way, stops and cancels. */
  stream_report_t stream_desktop(e2e_host_t &host, test_support::gamestream_client_t &client, const stream_request_t &request) {
    const auto desktop = test_support::app_id_of(client.applist(), "Desktop");
    EXPECT_FALSE(desktop.empty()) << "no \"Desktop\" in the application list";
    test_support::stream_session_t session {client, request};
    if (!session.start(desktop)) {
      ADD_FAILURE() << session.failure << "\n" << host.process->log();
      return {};
    }
    // The five seconds count from the first picture on.
    EXPECT_TRUE(session.wait_for_first_video(10s)) << "no video arrived";
    EXPECT_TRUE(session.receive_for(stream_time / 2)) << "host ended the session";
    EXPECT_TRUE(session.send_input(test_support::mouse_move_input_packet(12, -7)));
    EXPECT_TRUE(session.send_input(test_support::keyboard_input_packet(true, 0x41)));
    EXPECT_TRUE(session.send_input(test_support::keyboard_input_packet(false, 0x41)));
    EXPECT_TRUE(session.receive_for(stream_time - stream_time / 2)) << "host ended the session";
    session.stop();
    EXPECT_EQ(200, client.cancel().status_code());
    return session.report();
  }

  /** What every session must have delivered, whatever the build. */
  void expect_whole_stream(const stream_report_t &report, const stream_request_t &request) {
    std::fputs(report.summary().c_str(), stdout);
    for (const auto &problem : report.problems) {
      ADD_FAILURE() << problem;
    }
    EXPECT_TRUE(report.first_frame_key) << "the first frame is a key frame with its parameter sets";
    EXPECT_EQ(request.width, report.width);
    EXPECT_EQ(request.height, report.height);
    EXPECT_NEAR(tone_hz, report.left_hz, tone_tolerance_hz);
    EXPECT_NEAR(tone_hz, report.right_hz, tone_tolerance_hz);
    if (test_support::measures_frame_rate()) {
      EXPECT_GE(report.frames_decoded, 290);
      EXPECT_GE(report.frames_moving, report.frames_decoded * 9 / 10);
      return;
    }
    // A sanitizer build streams slower: every frame sent arrives and decodes, and the picture moves.
    EXPECT_GE(report.frames_decoded, 30);
    EXPECT_EQ(0, report.frame_index_gaps);
    // The last frame may be cut short by the client's own stop.
    EXPECT_GE(report.frames_complete, report.frames_received - 1);
    EXPECT_EQ(report.frames_decoded, report.frames_complete);
    EXPECT_GE(report.frames_moving, report.frames_decoded / 2);
  }

  TEST(e2e_streaming, a_paired_client_streams_the_desktop_in_h264_plain_encrypted_and_as_a_stock_client) {
    e2e_host_t host {"h264", {}};
    ASSERT_TRUE(host.started) << host.process->output();
    // Paired as a stock client's user often pairs: the first attempt given up, the second one taken.
    auto client = host.paired_client(e2e_host_t::pairing_e::after_giving_up_once);
    ASSERT_NE(nullptr, client);

    struct case_t {
      const char *name;
      bool encrypted;
      bool stock_client;
    };

    const case_t cases[] = {
      {"plain RTSP and media", false, false},
      {"encrypted RTSP, video, audio and control", true, false},
      {"a stock client that knows none of the host's own extensions", false, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      stream_request_t request;
      request.encrypted_rtsp = c.encrypted;
      request.encrypted_media = c.encrypted;
      request.stock_client = c.stock_client;
      const auto before = host.observed_input();
      const auto report = stream_desktop(host, *client, request);
      expect_whole_stream(report, request);
      EXPECT_GT(host.observed_input().size(), before.size()) << "the substitute's devices recorded the client's input";
    }
  }

  TEST(e2e_streaming, a_client_that_asks_for_hevc_gets_hevc_when_the_host_allows_it) {
    e2e_host_t host {"hevc", {{"hevc_mode", "3"}}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);

    stream_request_t request;
    request.hevc = true;
    const auto report = stream_desktop(host, *client, request);
    expect_whole_stream(report, request);
  }
}  // namespace
