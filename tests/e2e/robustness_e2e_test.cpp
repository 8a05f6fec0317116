/**
 * @file tests/e2e/robustness_e2e_test.cpp
 * @brief The real `lumivane` program under bad input on every port a session
 *        opens, a client that vanishes, an interrupt mid-stream and twenty
 *        sessions in a row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <random>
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

  /**
   * The usage of process `pid` once its thread count has stopped changing:
   * the same count read `settled_reads` times in a row, or the last read when
   * the count still moves after `max_reads`. None when the process is gone.
   */
  std::optional<test_support::process_usage_t> usage_once_threads_settle(pid_t pid) {
    constexpr int settled_reads = 10;
    constexpr int max_reads = 400;
    constexpr auto between_reads = 50ms;
    auto last = test_support::read_process_usage(pid);
    int same = 1;
    for (int reads = 1; last && same < settled_reads && reads < max_reads; ++reads) {
      std::this_thread::sleep_for(between_reads);
      const auto now = test_support::read_process_usage(pid);
      same = now && now->threads == last->threads ? same + 1 : 1;
      last = now;
    }
    return last;
  }

  /** What a flood did to the host's log; printed for whoever reads the test's output. */
  struct flood_outcome_t {
    std::size_t sent = 0;
    double seconds = 0;
    std::size_t log_bytes = 0;
  };

  /** Runs `flood` on a thread of its own while the session goes on; what it sent and what the host logged meanwhile. */
  template<class flood_t>
  flood_outcome_t measure_flood(const char *what, const test_support::e2e_host_t &host, stream_session_t &session, flood_t flood) {
    const auto log_before = host.process->log().size();
    const auto started = std::chrono::steady_clock::now();
    flood_outcome_t outcome;
    std::atomic<bool> done {false};
    std::thread flooding {[&] {
      outcome.sent = flood();
      done = true;
    }};
    bool session_alive = true;
    while (!done) {
      session_alive = session_alive && session.receive_for(100ms);
      if (!session_alive) {
        std::this_thread::sleep_for(100ms);
      }
    }
    flooding.join();
    EXPECT_TRUE(session_alive) << what << ": the host ended the session";
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto said = host.process->log().substr(log_before);
    outcome.log_bytes = said.size();
    std::printf("%s%s: %zu sent in %.1f s (%.0f/s), the log grew %zu bytes (%.0f bytes per 10 s)\n", said.substr(0, 2000).c_str(), what, outcome.sent, outcome.seconds, outcome.sent / outcome.seconds, outcome.log_bytes, outcome.log_bytes * 10 / outcome.seconds);
    return outcome;
  }

  TEST(e2e_robustness, floods_write_little_log_and_half_open_requests_lock_no_session_out) {
    e2e_host_t host {"floods", {}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);
    const auto desktop = test_support::app_id_of(client->applist(), "Desktop");
    {
      stream_session_t session {*client, stream_request_t {}};
      ASSERT_TRUE(session.start(desktop)) << session.failure;
      ASSERT_TRUE(session.receive_for(1s));

      const auto empty = measure_flood("empty UDP datagrams on the video and audio ports", host, session, [&] {
        const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
        constexpr std::size_t datagrams = 300000;
        for (std::size_t sent = 0; sent < datagrams; ++sent) {
          sockaddr_in target {};
          target.sin_family = AF_INET;
          target.sin_port = htons(sent % 2 ? session.video_port : session.audio_port);
          target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          ::sendto(descriptor, "", 0, 0, reinterpret_cast<const sockaddr *>(&target), sizeof target);
        }
        ::close(descriptor);
        return datagrams;
      });
      EXPECT_LT(empty.log_bytes, 4096u);

      std::size_t completed = 0;
      const auto handshakes = measure_flood("ENet connection requests on the control port, 10 s", host, session, [&] {
        constexpr std::size_t per_round = 32;
        std::size_t sent = 0;
        for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until; sent += per_round) {
          test_support::connect_requests_t requests {"127.0.0.1", per_round};
          requests.send(session.control_port, 0);
          // What the host answers completes its handshake.
          for (int look = 0; look < 50 && requests.connected < per_round; ++look) {
            std::this_thread::sleep_for(1ms);
            requests.service();
          }
          completed += requests.connected;
        }
        return sent;
      });
      std::printf("ENet handshakes completed: %zu\n", completed);
      EXPECT_EQ(0u, completed);
      EXPECT_LT(handshakes.log_bytes, 4096u);
      EXPECT_TRUE(session.receive_for(1s)) << "host ended the session";

      // 128 half-open requests every 2 s from another loopback address while
      // this session lives, then a second session of the running application.
      std::atomic<bool> flooding {true};
      std::size_t half_open_sent = 0;
      std::thread flood {[&] {
        std::vector<std::unique_ptr<test_support::connect_requests_t>> held;
        while (flooding) {
          held.push_back(std::make_unique<test_support::connect_requests_t>("127.0.0.2", 128));
          held.back()->send(session.control_port, 0);
          half_open_sent += 128;
          for (int tick = 0; tick < 20 && flooding; ++tick) {
            std::this_thread::sleep_for(100ms);
          }
        }
      }};
      EXPECT_TRUE(session.receive_for(2500ms)) << "host ended the session";
      stream_request_t again;
      again.resume = true;
      stream_session_t second {*client, again};
      const bool started = second.start(desktop);
      const bool streamed = started && second.receive_for(2s);
      flooding = false;
      flood.join();
      std::printf("second session under %zu half-open requests from 127.0.0.2: %s, %zu video datagrams\n", half_open_sent, started ? "started" : second.failure.c_str(), second.video_datagrams_received());
      EXPECT_TRUE(started) << second.failure;
      EXPECT_TRUE(streamed);
      second.stop();
      session.stop();
      EXPECT_EQ(200, client->cancel().status_code());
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

  TEST(e2e_robustness, a_launch_cancelled_before_its_client_came_leaves_the_next_launch_to_stream) {
    e2e_host_t host {"stale-launch", {}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);
    const auto desktop = test_support::app_id_of(client->applist(), "Desktop");
    // The client quits during its handshake: no RTSP for this launch.
    test_support::launch_arguments_t abandoned;
    abandoned.appid = desktop;
    ASSERT_EQ(200, client->launch(abandoned).status_code());
    ASSERT_EQ(200, client->cancel().status_code());

    stream_session_t session {*client, stream_request_t {}};
    ASSERT_TRUE(session.start(desktop)) << session.failure;
    EXPECT_TRUE(session.receive_for(1s));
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
    // The host as it is run: its own allocator settings, no environment of the test's.
    e2e_host_t host {"twenty", {}};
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
      const auto now = usage_once_threads_settle(host.process->pid());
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

  TEST(e2e_robustness, launches_cancelled_at_random_moments_of_their_start_up_leave_the_host_streaming) {
    e2e_host_t host {"cancelled", {}};
    ASSERT_TRUE(host.started) << host.process->output();
    auto client = host.paired_client();
    ASSERT_NE(nullptr, client);
    const auto desktop = test_support::app_id_of(client->applist(), "Desktop");

    const auto seed = std::random_device {}();
    std::printf("cancel moments drawn with seed %u\n", seed);
    std::mt19937 random {seed};
    std::uniform_int_distribution<std::size_t> pick_step {0, std::size(test_support::start_steps) - 1};
    constexpr int launches = 12;
    for (int launch = 0; launch < launches; ++launch) {
      // The cancel goes out as the client takes this step and races it.
      const auto cancel_at = test_support::start_steps[pick_step(random)];
      SCOPED_TRACE(std::to_string(launch) + ": cancelled at " + std::string {cancel_at});
      std::future<test_support::xml_reply_t> cancelled;
      stream_session_t session {*client, stream_request_t {}};
      session.on_step = [&](std::string_view step) {
        if (step == cancel_at) {
          cancelled = std::async(std::launch::async, [&client] {
            return client->cancel();
          });
        }
      };
      // Whether the start gets through depends on where the cancel landed.
      session.start(desktop);
      ASSERT_TRUE(cancelled.valid()) << "the start ended before that step: " << session.failure << "\n" << host.process->log();
      EXPECT_EQ(200, cancelled.get().status_code());
      session.stop();
      // A cancel sent as the client took its first step may reach the host
      // before the launch does, and the launch then stands: this one ends it.
      EXPECT_EQ(200, client->cancel().status_code());
      ASSERT_FALSE(host.process->wait_for_exit(0ms)) << host.process->log();
    }

    EXPECT_EQ(200, client->applist().status_code()) << "the host no longer answers";
    stream_session_t session {*client, stream_request_t {}};
    ASSERT_TRUE(session.start(desktop)) << session.failure << "\n" << host.process->log();
    EXPECT_TRUE(session.receive_for(1s)) << "host ended the session";
    session.stop();
    EXPECT_EQ(200, client->cancel().status_code());
    EXPECT_GT(session.report().frames_decoded, 0);
    EXPECT_FALSE(host.process->wait_for_exit(0ms)) << host.process->log();
    EXPECT_EQ(std::string::npos, host.process->log().find("Hang detected")) << host.process->log();
  }
}  // namespace
