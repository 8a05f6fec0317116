/**
 * @file tests/e2e/robustness_e2e_test.cpp
 * @brief The real `lumivane` program under bad input on every port a session
 *        opens, a client that vanishes, an interrupt mid-stream and twenty
 *        sessions in a row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/e2e_host.h"

namespace {
  using namespace std::chrono_literals;
  using test_support::bytes_t;
  using test_support::e2e_host_t;
  using test_support::stream_request_t;
  using test_support::stream_session_t;

  /** Sends one datagram from `source_address` (any port) to 127.0.0.1:`port`. */
  void send_datagram(const char *source_address, std::uint16_t port, const bytes_t &datagram) {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(descriptor, 0);
    sockaddr_in source {};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_address, &source.sin_addr);
    ASSERT_EQ(0, ::bind(descriptor, reinterpret_cast<const sockaddr *>(&source), sizeof source));
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(descriptor, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&target), sizeof target);
    ::close(descriptor);
  }

  /** Connects to 127.0.0.1:`port`, writes `bytes`, and waits for the host to answer or close. */
  void send_over_tcp(std::uint16_t port, const std::string &bytes) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(descriptor, reinterpret_cast<const sockaddr *>(&target), sizeof target));
    ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(descriptor, SHUT_WR);
    timeval timeout {5, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    while (::recv(descriptor, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(descriptor);
  }

  bytes_t garbage(std::size_t size, std::uint8_t seed) {
    bytes_t bytes(size);
    for (std::size_t at = 0; at < size; ++at) {
      bytes[at] = static_cast<std::uint8_t>(seed + at * 37);
    }
    return bytes;
  }

  TEST(e2e_robustness, bad_input_on_every_port_of_a_session_is_dropped_and_the_session_goes_on) {
    e2e_host_t host {"bad-input", {}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);
    stream_session_t session {*client, stream_request_t {}};
    ASSERT_TRUE(session.start(test_support::app_id_of(client->applist(), "Desktop"))) << session.failure;
    ASSERT_TRUE(session.receive_for(1s));

    const auto log_before = host.process->log().size();
    const auto rtsp_port = static_cast<std::uint16_t>(host.base_port + 21);
    for (const auto port : {session.video_port, session.audio_port, session.control_port}) {
      SCOPED_TRACE(port);
      send_datagram("127.0.0.1", port, garbage(1, 1));
      send_datagram("127.0.0.1", port, garbage(1500, 2));
      send_datagram("127.0.0.1", port, {'P', 'I', 'N', 'G'});
      // An address no client of this host has.
      send_datagram("127.0.0.2", port, garbage(64, 3));
      send_datagram("127.0.0.2", port, {'P', 'I', 'N', 'G'});
    }
    // Control packets cut short, envelopes stating more than they hold, a
    // plain message on the encrypted stream, one far too large, and input
    // packets whose stated length is wrong.
    for (const auto &packet : {bytes_t {0x01}, bytes_t {0x01, 0x00, 0xFF, 0xFF, 0x00}, bytes_t {0x01, 0x00, 0x10, 0x00, 0x01, 0x02}, bytes_t {0x02, 0x03, 0x00, 0x00}, garbage(70000, 4)}) {
      session.send_control_packet(packet);
    }
    for (const auto &input : {bytes_t {0x00}, bytes_t {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}, garbage(4000, 5)}) {
      session.send_input(input);
    }
    send_over_tcp(rtsp_port, "GARBAGE\r\n\r\n");
    send_over_tcp(rtsp_port, std::string(8192, 'x'));
    send_over_tcp(rtsp_port, "OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 99999999999999999999\r\n\r\n");
    send_over_tcp(host.base_port, "\x16\x03\x01garbage");

    const auto before = session.video_datagrams_received();
    EXPECT_TRUE(session.receive_for(1s)) << "host ended the session";
    EXPECT_GT(session.video_datagrams_received(), before) << "the session still streams";
    session.stop();
    EXPECT_EQ(200, client->cancel().status_code());
    EXPECT_FALSE(host.process->wait_for_exit(0ms)) << host.process->log();
    const auto said = host.process->log().substr(log_before);
    EXPECT_NE(std::string::npos, said.find("Control: Runt packet")) << said;
    EXPECT_NE(std::string::npos, said.find("Dropping unencrypted message on encrypted control stream")) << said;
    // The rest of what the host said of it, for whoever reads the test's output.
    std::istringstream lines {said};
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Warning:") != std::string::npos || line.find("Error:") != std::string::npos) {
        std::printf("%s\n", line.c_str());
      }
    }
  }

  TEST(e2e_robustness, a_client_that_vanishes_times_out_and_a_new_session_works) {
    e2e_host_t host {"vanish", {{"ping_timeout", "1500"}}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);
    const auto desktop = test_support::app_id_of(client->applist(), "Desktop");
    {
      stream_session_t session {*client, stream_request_t {}};
      ASSERT_TRUE(session.start(desktop)) << session.failure;
      ASSERT_TRUE(session.receive_for(1s));
      session.vanish();
    }
    ASSERT_TRUE(host.process->wait_for_log("Ping Timeout", 20s)) << host.process->log();

    stream_request_t again;
    again.resume = true;
    stream_session_t session {*client, again};
    ASSERT_TRUE(session.start(desktop)) << session.failure;
    EXPECT_TRUE(session.receive_for(2s));
    session.stop();
    EXPECT_EQ(200, client->cancel().status_code());
    EXPECT_GT(session.report().frames_decoded, 0);
  }

  TEST(e2e_robustness, an_interrupt_mid_stream_tells_the_client_and_the_host_exits_0) {
    e2e_host_t host {"interrupt", {}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);
    stream_session_t session {*client, stream_request_t {}};
    ASSERT_TRUE(session.start(test_support::app_id_of(client->applist(), "Desktop"))) << session.failure;
    ASSERT_TRUE(session.receive_for(1s));

    host.process->send(SIGINT);
    EXPECT_FALSE(session.receive_for(10s)) << "the host never ended the session";
    // The code a client takes for the host ending the stream on purpose.
    EXPECT_EQ(std::optional<std::uint32_t> {0x80030023}, session.termination_code) << "no termination message";
    EXPECT_EQ(0, test_support::exit_code_of_status(host.process->wait_for_exit(15s))) << host.process->log();
  }

  TEST(e2e_robustness, twenty_sessions_in_a_row_leave_descriptors_threads_and_memory_as_they_were) {
    // glibc's allocator keeps what a thread freed in that thread's arena and,
    // after a large block is freed, serves blocks of frame size from the heap
    // instead of mapping them: freed frames then stay resident. One fixed
    // mapping threshold and two arenas leave resident memory to what is used.
    e2e_host_t host {"twenty", {}, {{"MALLOC_ARENA_MAX", "2"}, {"MALLOC_MMAP_THRESHOLD_", "131072"}}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);
    const auto desktop = test_support::app_id_of(client->applist(), "Desktop");

    constexpr int rounds = 20;
    // Measured once the first sessions have warmed the allocator and the
    // libraries' caches, and after the last one.
    constexpr int warm_round = 4;
    std::vector<test_support::process_usage_t> usage;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      stream_session_t session {*client, stream_request_t {}};
      ASSERT_TRUE(session.start(desktop)) << session.failure;
      ASSERT_TRUE(session.receive_for(500ms));
      session.stop();
      ASSERT_EQ(200, client->cancel().status_code());
      if (round != warm_round && round != rounds - 1) {
        continue;
      }
      // The session's threads end once the host noticed the client left.
      std::this_thread::sleep_for(1s);
      const auto now = test_support::read_process_usage(host.process->pid());
      ASSERT_TRUE(now);
      usage.push_back(*now);
      std::printf("after session %d: %d descriptors, %d threads, %ld KiB resident\n", round + 1, now->open_descriptors, now->threads, now->resident_kib);
    }
    const auto *after_warm = &usage.front();
    const auto *after_last = &usage.back();
    EXPECT_LE(after_last->open_descriptors, after_warm->open_descriptors + 2);
    EXPECT_LE(after_last->threads, after_warm->threads + 2);
    // AddressSanitizer's allocator holds freed memory in quarantine; only the
    // plain allocator's figure tells a leak.
    if (test_support::built_with_sanitizer()) {
      return;
    }
    // A loaded machine moves the figure by a few MiB either way; a frame kept
    // per session (3.6 MiB at 1280x720) would pass this margin within three.
    constexpr long margin_kib = 8 * 1024;
    EXPECT_LE(after_last->resident_kib, after_warm->resident_kib + std::max(after_warm->resident_kib / 10, margin_kib));
  }
}  // namespace
