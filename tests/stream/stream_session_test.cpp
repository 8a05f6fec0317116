/**
 * @file tests/stream/stream_session_test.cpp
 * @brief Streaming sessions on loopback: ANNOUNCE starting one, ping
 *        binding, the shared broadcast context, ending by time-out, the
 *        end-of-stream bookkeeping and the lifetime of queued packets.
 */
#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/core/host_clock.h"
#include "src/stream/rtsp_server.h"
#include "src/video/video_capabilities.h"
#include "tests/stream/held_clock.h"
#include "tests/stream/streaming_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtsp_client.h"

namespace {
  using namespace test_support;

  /** Pings until the session logs that it bound the socket's peer, or ten seconds pass. */
  template<class ping_fn_t>
  bool ping_until_bound(const log_capture_t &log, const std::string &bound_line, ping_fn_t ping) {
    // Each round sends a ping before it looks at the log, so a datagram that was lost or came too
    // early is made up for by the next one.
    return eventually([&] {
      ping();
      return log.contains(bound_line);
    });
  }

  std::string endpoint_text(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
  }

  // Adds nothing to the fixture and only gives these tests a suite name of their own. GoogleTest
  // builds a new fixture object for each test, so `hangs` and `sessions` start empty every time.
  class stream_session: public streaming_test {};

  TEST_F(stream_session, empty_datagrams_are_logged_at_most_once_per_interval) {
    // Replaces the fixture's 1500 ms before the session starts, so that a session which is never
    // pinged properly keeps waiting while the datagrams are counted.
    config::stream.ping_timeout = 10s;
    held_clock_t clock;
    log_capture_t log;
    auto session = start_session(make_config(0, 0, 0));
    udp_pinger_t pinger;
    // A datagram routed to the waiting session: every datagram sent before it was received first.
    const std::string routed = "Received non-ping from " + endpoint_text(pinger.local_port()) + " [474E4F50]";
    // Sends the empty datagrams and then uses a non-empty one as a marker: once the marker's line
    // is logged, the empty ones sent before it have been received. Returns false if the marker
    // never shows up.
    auto send_empty_then_routed = [&](int empty_datagrams) {
      for (int i = 0; i < empty_datagrams; ++i) {
        pinger.send(video_port(), {});
      }
      // The log still holds the marker lines of an earlier call, so the wait needs a rise above
      // this count; looking for mere presence would succeed at once on the second call.
      const auto routed_before = count_of(log.text(), routed);
      return eventually([&] {
        // The bytes 50 4F 4E 47, read as a little-endian 32-bit number, give the 474E4F50 that
        // `routed` contains.
        pinger.send(video_port(), {'P', 'O', 'N', 'G'});
        return count_of(log.text(), routed) > routed_before;
      });
    };
    const std::string line = "Couldn't receive data from udp socket: empty datagram";

    // Of these 100 datagrams the first is written to the log and the other 99 are only counted.
    ASSERT_TRUE(send_empty_then_routed(100));
    EXPECT_EQ(1u, count_of(log.text(), line));

    // An interval later the next one is written, with the count held back.
    // Its line may reach the log after the routed datagram's own line.
    clock.advance(10s);
    ASSERT_TRUE(send_empty_then_routed(1));
    EXPECT_TRUE(eventually([&] {
      return count_of(log.text(), line) >= 2;
    }));
    // The wait above also accepts more than two lines, so the exact number is checked separately.
    EXPECT_EQ(2u, count_of(log.text(), line));
    // The count is the 100 datagrams of the first burst less the one that was logged; the datagram
    // sent after the interval is the one that reports it.
    EXPECT_TRUE(log.contains(line + " (and 99 more within 10 seconds of the previous line)"));
    end_session(session);
  }

  TEST_F(stream_session, pings_bind_video_and_audio_from_ephemeral_ports) {
    struct case_t {
      const char *name;
      int feature_flags;
      bool v2;
      std::size_t extra_bytes;
    };
    // `extra_bytes` is what follows the 16-character payload: 16 + 4 makes the 20-byte ping and 16
    // + 1384 the 1400-byte one. The second case claims connect data but still sends the old form,
    // which must bind too.
    const case_t cases[] = {
      {"[v1] ping, no connect data", 0, false, 0},
      {"[v1] ping from a client that claims connect data", stream::CLIENT_FF_CONNECT_DATA, false, 0},
      {"[v2] ping of 20 bytes", stream::CLIENT_FF_CONNECT_DATA, true, 4},
      {"[v2] ping of 1400 bytes", stream::CLIENT_FF_CONNECT_DATA, true, 1384},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      log_capture_t log;
      auto session = start_session(make_config(c.feature_flags, 0, 0));
      udp_pinger_t video_pinger;
      udp_pinger_t audio_pinger;
      // The expected tag follows the form of ping that is sent, not the feature flags the client
      // claimed.
      const std::string kind = c.v2 ? "[v2]" : "[v1]";
      auto ping = [&](const udp_pinger_t &pinger, std::uint16_t port) {
        if (c.v2) {
          pinger.ping_v2(port, ping_payload, c.extra_bytes);
        } else {
          pinger.ping_v1(port);
        }
      };
      // Audio first: with no encoder chosen here the video pipeline ends
      // once bound and stops the session, which ends a wait still open.
      ASSERT_TRUE(ping_until_bound(log, "Received ping " + kind + " from " + endpoint_text(audio_pinger.local_port()), [&] {
        ping(audio_pinger, audio_port());
      }));
      ASSERT_TRUE(ping_until_bound(log, "Received ping " + kind + " from " + endpoint_text(video_pinger.local_port()), [&] {
        ping(video_pinger, video_port());
      }));
      // Both sockets are open at once and so have different ports; matching each one also shows
      // that the video and audio peers were not swapped.
      EXPECT_EQ(video_pinger.local_port(), session->video.peer.port());
      EXPECT_EQ(audio_pinger.local_port(), session->audio.peer.port());
      // The ping payload is a session token: never logged.
      EXPECT_FALSE(log.contains(ping_payload));
      end_session(session);
    }
  }

  TEST_F(stream_session, datagrams_that_are_no_ping_do_not_bind) {
    log_capture_t log;
    auto session = start_session(make_config(stream::CLIENT_FF_CONNECT_DATA, 0, 0));
    udp_pinger_t pinger;
    // The first stray has four bytes, the second is one byte short of the 20-byte ping that binds,
    // and the third is the right 16-byte payload without the bytes that have to follow it.
    const std::vector<bytes_t> strays {
      {'P', 'O', 'N', 'G'},
      bytes_t(19, 'A'),
      bytes_t(ping_payload.begin(), ping_payload.end()),
    };
    ASSERT_TRUE(eventually([&] {
      for (const auto &stray : strays) {
        pinger.send(video_port(), stray);
      }
      return log.contains("Received non-ping from " + endpoint_text(pinger.local_port()) + " [474E4F50]");
    }));
    // The [v1] and [v2] lines both begin with this text, so one check covers both forms, and
    // "Received non-ping" does not match it.
    EXPECT_FALSE(log.contains("Received ping"));
    end_session(session);
  }

  TEST_F(stream_session, silent_client_times_out_and_stops_its_session) {
    // Nothing is sent in this test, so the time-out is the only thing that can end the session; a
    // short one keeps the test quick.
    config::stream.ping_timeout = 300ms;
    log_capture_t log;
    auto session = start_session(make_config(0, 0, 0));
    ASSERT_TRUE(eventually([&] {
      return session->state() == stream::session::state_e::STOPPING;
    }));
    // Whichever side times out first stops the session; a media side still
    // waiting for its first ping then ends without waiting its own time out.
    ASSERT_TRUE(eventually([&] {
      return log.contains("127.0.0.1: Ping Timeout") || log.contains("Initial Ping Timeout");
    }));
    // The session is already STOPPING, so the stop in here is a repeated one, and the join then
    // waits for the session to finish.
    end_session(session);
    EXPECT_TRUE(log.contains("Session ended"));
    EXPECT_EQ(0, hangs.load());
  }

  TEST_F(stream_session, sessions_share_the_context_and_the_last_one_closes_it) {
    log_capture_t log;
    // The number of running sessions outlives a single test, so a session left over from an
    // earlier one would show here.
    EXPECT_EQ(0, stream::session::running_sessions());
    auto first = start_session(make_config(0, 0, 0));
    auto second = start_session(make_config(0, 0, 0));
    EXPECT_EQ(2, stream::session::running_sessions());
    // Compares the addresses of the objects behind the two references: equal addresses mean one
    // shared context, not two equal ones.
    EXPECT_EQ(&*first->broadcast_ref, &*second->broadcast_ref);

    end_session(first);
    // `end_session` drops only the fixture's pointer. This drops the test's own, so that the
    // session object and its `broadcast_ref` can go.
    first.reset();
    EXPECT_EQ(1, stream::session::running_sessions());
    EXPECT_FALSE(log.contains("All broadcasting threads ended"));

    end_session(second);
    second.reset();
    EXPECT_EQ(0, stream::session::running_sessions());
    EXPECT_TRUE(log.contains("All broadcasting threads ended"));

    // A fresh context opens the same ports again.
    auto third = start_session(make_config(0, 0, 0));
    EXPECT_EQ(stream::session::state_e::RUNNING, third->state());
    udp_pinger_t pinger;
    // A RUNNING state alone would not show that the reopened video port receives anything; a ping
    // that binds does.
    ASSERT_TRUE(ping_until_bound(log, "Received ping [v1] from " + endpoint_text(pinger.local_port()), [&] {
      pinger.ping_v1(video_port());
    }));
  }

  TEST_F(stream_session, a_taken_control_port_fails_the_start_until_it_is_free) {
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(control_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the control port is taken. If this bind failed, the refusal expected below would prove
    // nothing.
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof(address)));

    log_capture_t log;
    // Allocated by hand because `start_session` expects a start that succeeds and would keep the
    // session for tear-down.
    auto refused = stream::session::alloc(make_config(0, 0, 0), make_launch());
    EXPECT_EQ(-1, stream::session::start(*refused, "127.0.0.1", boost::asio::ip::make_address("127.0.0.1")));
    EXPECT_EQ(stream::session::state_e::STOPPED, refused->state());
    EXPECT_TRUE(log.contains("Couldn't bind Control server to port [" + std::to_string(control_port()) + "]"));
    // Stopping a session that never ran must leave it STOPPED and not move it to STOPPING, where
    // it would wait for an end that has already come.
    stream::session::stop(*refused);
    EXPECT_EQ(stream::session::state_e::STOPPED, refused->state());
    refused.reset();

    ::close(blocker);
    auto accepted = start_session(make_config(0, 0, 0));
    EXPECT_EQ(stream::session::state_e::RUNNING, accepted->state());
  }

  TEST_F(stream_session, stop_raises_the_shutdown_event_and_is_harmless_again) {
    auto session = start_session(make_config(0, 0, 0));
    auto shutdown_event = session->mail->event<bool>("shutdown");
    // Checked before the stop, so that the event seen afterwards must come from it.
    EXPECT_FALSE(shutdown_event->ready());
    session->stop();
    EXPECT_TRUE(shutdown_event->ready());
    session->stop();
    // Nothing has joined the session yet, so it stays in STOPPING; the fixture's tear-down stops
    // it once more and joins it.
    EXPECT_EQ(stream::session::state_e::STOPPING, session->state());
  }

  TEST_F(stream_session, a_session_outlives_the_packet_a_broadcast_thread_is_sending) {
    auto session = start_session(make_config(0, 0, 0));
    auto *raw = session.get();
    // Plays the part of a broadcast thread that has taken a packet of this session and is still
    // sending it. The claim returns the same pointer while the session is alive, and it has to be
    // paired with the release below.
    ASSERT_EQ(raw, stream::session::claim_packet_session(raw));

    // Has to come before the move below, which leaves `session` null and so nothing to find. The
    // fixture's pointer must go as well, or the reset in the thread would not drop the last
    // reference.
    std::erase(sessions, session);
    std::atomic<bool> destroyed {false};
    // The lambda is mutable because it resets its captured pointer. `destroyed` is set only after
    // that reset returns, so it stays false for as long as the join or the destruction is held up.
    std::thread owner {[&destroyed, session = std::move(session)]() mutable {
      session->stop();
      session->join();
      session.reset();
      destroyed = true;
    }};
    // With the fixture's time-out this is 1500 + 200 = 1700 ms, longer than a wait for a first
    // ping may last, so what still holds the session back is the claim.
    std::this_thread::sleep_for(config::stream.ping_timeout + 200ms);
    EXPECT_FALSE(destroyed.load());
    stream::session::release_packet_session(raw);
    owner.join();
    // From here on `raw` points to a destroyed object: its value may be passed on, but it must not
    // be dereferenced.
    EXPECT_TRUE(destroyed.load());
    // Packets still queued for it are dropped, never read.
    EXPECT_EQ(nullptr, stream::session::claim_packet_session(raw));
  }

  TEST_F(stream_session, hang_check_logs_flushes_and_ends) {
    log_capture_t log;
    // Called directly instead of waiting for a session to hang. The handler set by the fixture
    // counts the call where the process would otherwise end.
    stream::session::hang_check();
    EXPECT_EQ(1, hangs.load());
    EXPECT_TRUE(log.contains("Hang detected! Session failed to terminate in 10 seconds."));
  }

  /** ANNOUNCE through the real RTSP server starts a real session whose pings bind. */
  class stream_session_announce: public streaming_test {
  protected:
    // The base set-up has to run first: it replaces `mail::hub` and chooses the port. The event is
    // therefore taken from the new hub, and the server thread starts last.
    void SetUp() override {
      streaming_test::SetUp();
      auto shutdown = mail::hub->event<bool>("shutdown");
      shutdown_event = shutdown;
      server_thread = std::thread(rtsp_stream::start);
    }

    // The server thread is joined before the base tear-down restores the configuration, so it
    // never runs while those globals change. Destroying a `std::thread` that is still joinable
    // would also end the process.
    void TearDown() override {
      rtsp_stream::stop_all_sessions();
      shutdown_event->set(true);
      server_thread.join();
      // Drops launches that no client took up, so that none is left for the next test.
      rtsp_stream::global_server.pending_launch.pop_if([](const auto &) {
        return true;
      });
      streaming_test::TearDown();
    }

    safe::event_post_t<bool> shutdown_event;
    std::thread server_thread;
  };

  TEST_F(stream_session_announce, announce_starts_a_session_that_binds_by_ping) {
    log_capture_t log;
    auto launch = make_launch();
    // Posted before the client connects, so that the launch is already waiting when the requests
    // arrive.
    rtsp_stream::post_launch_session(launch);
    rtsp_client_t rtsp {"127.0.0.1", static_cast<std::uint16_t>(config::general.port + 21)};
    // The server starts on its own thread and may not be listening yet, so OPTIONS is repeated
    // until it is answered.
    ASSERT_TRUE(eventually([&] {
      return rtsp.options().status == 200;
    }));
    EXPECT_EQ(200, rtsp.describe().status);
    EXPECT_EQ(200, rtsp.setup("audio").status);
    EXPECT_EQ(200, rtsp.setup("video").status);
    EXPECT_EQ(200, rtsp.setup("control").status);
    ASSERT_EQ(200, rtsp.announce(rtsp_client_t::announce_sdp()).status);
    // The RTSP server and the streaming side each keep a count; both must show the one session
    // that ANNOUNCE started.
    EXPECT_EQ(1, rtsp_stream::live_session_count());
    EXPECT_EQ(1, stream::session::running_sessions());

    udp_pinger_t pinger;
    ASSERT_TRUE(ping_until_bound(log, "Received ping [v1] from " + endpoint_text(pinger.local_port()), [&] {
      pinger.ping_v1(video_port());
    }));
    // This session was made by the server and is not in the fixture's `sessions`, so it is ended
    // through the server. The count is read without waiting, so the call must return only after
    // the session has ended.
    rtsp_stream::stop_all_sessions();
    EXPECT_EQ(0, stream::session::running_sessions());
    EXPECT_TRUE(log.contains("Session ended"));
  }
}  // namespace
