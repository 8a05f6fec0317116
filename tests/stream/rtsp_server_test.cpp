/**
 * @file tests/stream/rtsp_server_test.cpp
 * @brief The RTSP server on loopback, driven by the project's RTSP client:
 *        the handshake plain and encrypted, framing faults, the pending
 *        launch and the session set.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/stream/rtsp_server.h"
#include "src/video/video_capabilities.h"
#include "tests/support/descriptors_exhausted.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtsp_client.h"

namespace {
  using namespace std::chrono_literals;

  // Sixteen bytes, used both for the launch's key and by the client, so that the two ends can read
  // each other's frames.
  const std::string session_key = "0123456789abcdef";

  // Atomic because the test moves it while the server's threads read it through fake_now(). Tests
  // set it to the steady clock's present value before they install fake_now, so time does not jump
  // far back at the switch.
  std::atomic<std::int64_t> fake_clock_ns {1'000'000'000};

  /** The rate-limited log lines' clock while a test holds or moves it. */
  host_clock::time_point fake_now() {
    return host_clock::time_point {std::chrono::nanoseconds {fake_clock_ns.load()}};
  }

  /** A plain TCP connection to the RTSP port that sends nothing by itself. */
  int connect_raw(std::uint16_t port) {
    // The caller owns the descriptor and has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    return fd;
  }

  /** True once the host closed the connection without a byte of answer. */
  bool closed_unanswered(int fd) {
    char byte;
    // MSG_DONTWAIT makes this a look and not a wait, so it can be polled. Zero bytes mean an
    // orderly close, and an error other than "nothing there yet", such as a reset, counts as
    // closed as well.
    const auto received = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (received > 0) {
      ADD_FAILURE() << "the host answered";
      // An answer is already a failure; returning true ends the caller's polling at once instead
      // of letting it run to its time limit.
      return true;
    }
    return received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  /**
   * A session that records how ANNOUNCE started it, can refuse to start, and
   * only walks its states (RUNNING on start, STOPPING on stop, STOPPED on
   * join), so the server is tested without media or a control stream.
   */
  class recorded_session_t: public stream::session_t {
  public:
    using session_t::session_t;

    int start(const std::string &client, const boost::asio::ip::address &local) override {
      // The addresses are recorded before the refusal, so they can be looked at for a start that
      // failed too. A refused start leaves the state untouched.
      client_address = client;
      local_address = local;
      if (start_result != 0) {
        return start_result;
      }
      current_state = stream::session::state_e::RUNNING;
      return 0;
    }

    void stop() override {
      auto expected = stream::session::state_e::RUNNING;
      // The exchange moves only a RUNNING session to STOPPING, so a late stop() cannot take a
      // STOPPED session back.
      current_state.compare_exchange_strong(expected, stream::session::state_e::STOPPING);
    }

    void join() override {
      // There is no thread to wait for. STOPPED therefore tells a test that the server really
      // called join() and did not stop at stop().
      current_state = stream::session::state_e::STOPPED;
    }

    int start_result = 0;
    std::string client_address;
    boost::asio::ip::address local_address;
  };

  using test_support::eventually;

  std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    // The search goes on behind each match, so matches do not overlap. `part` must not be empty:
    // it would be found at the same place again and again, and the loop would not end.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  class rtsp_server: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_general = config::general;
      saved_stream = config::stream;
      // Installed before the server starts, so that no ANNOUNCE can reach the real sessions. It
      // captures the fixture, which is why TearDown takes it out again.
      stream::session::set_factory([this](const stream::config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch) {
        auto session = std::make_shared<recorded_session_t>(config, std::move(launch));
        session->start_result = start_result;
        // Sessions are made while the server handles an ANNOUNCE, away from the test's own thread.
        std::lock_guard lock {made_mutex};
        made.push_back(session);
        return session;
      });
      start_server("ipv4", "127.0.0.1");
    }

    void TearDown() override {
      // The server has to be down first: the lines below change its timeouts, the session factory
      // and the configuration, which a running server may be reading.
      stop_server();
      host_clock::set_source(nullptr);
      rtsp_stream::global_server.request_timeout = rtsp_stream::default_request_timeout;
      rtsp_stream::global_server.accept_retry_delay = rtsp_stream::default_accept_retry_delay;
      // The server object is global and outlives the fixture. A launch left in it would make the
      // next test's post be refused, since the first pending one is kept.
      rtsp_stream::global_server.pending_launch.pop_if([](const auto &) {
        return true;
      });
      stream::session::set_factory({});
      config::general = saved_general;
      config::stream = saved_stream;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
    }

    // Each start takes a new free port, so a client made before a restart points to the old one.
    void start_server(const std::string &family, const std::string &bind_address) {
      config::general.address_family = family;
      config::general.bind_address = bind_address;
      config::general.port = test_support::free_base_port();
      // A new hub brings a shutdown event that has not been raised; the old one was set when the
      // server last stopped. It must be in place before the thread starts.
      mail::hub = std::make_shared<safe::mail_raw_t>();
      shutdown_event = mail::hub->event<bool>("shutdown");
      server_thread = std::thread(rtsp_stream::start);
      // Waiting here means tests can connect right away. A failed ASSERT leaves this helper only,
      // not the test that called it.
      ASSERT_TRUE(eventually([this] {
        return accepts_connections();
      }));
    }

    void stop_server() {
      // Lets a test stop the server itself and TearDown call this again.
      if (!server_thread.joinable()) {
        return;
      }
      shutdown_event->set(true);
      server_thread.join();
    }

    /** The server again, started after `change` set what only a stopped server may change. */
    template<class change_t>
    void restart_server(change_t change) {
      // The server is down while `change` runs, and the configuration's port is a new one
      // afterwards.
      stop_server();
      change(rtsp_stream::global_server);
      start_server("ipv4", "127.0.0.1");
    }

    bool accepts_connections() const {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_port = htons(rtsp_port());
      ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
      bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
      if (connected) {
        // Wait for the server to close this connection, so that its accept is done before a test posts a launch.
        char byte;
        // Ends because the server closes connections while no launch is pending. With a launch
        // waiting, it would hold this silent connection until the request timeout.
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      }
      ::close(fd);
      return connected;
    }

    std::uint16_t rtsp_port() const {
      return static_cast<std::uint16_t>(config::general.port + 21);
    }

    /** A launch of its own client, unless `client_identity` names one. */
    std::shared_ptr<rtsp_stream::launch_session_t> make_launch(bool encrypted, const std::string &client_address = "127.0.0.1", const std::string &client_identity = {}) {
      auto launch = std::make_shared<rtsp_stream::launch_session_t>();
      // Numbers go up from 1001, and last_launch_id stays at the newest launch made, which tests
      // use to drop it or to find it in the log.
      launch->session_id = ++last_launch_id;
      // The identity decides whether a new session replaces an older one. With a name of its own,
      // each launch counts as another client and its session stays beside the others.
      launch->client_uniqueid = client_identity.empty() ? "test-client-" + std::to_string(launch->session_id) : client_identity;
      launch->client_identity = launch->client_uniqueid;
      launch->ping_payload = "0123456789ABCDEF";
      launch->connect_data = 0x12345678;
      launch->client_address = client_address;
      if (encrypted) {
        launch->aes_key.assign(session_key.begin(), session_key.end());
        // The cipher is built from aes_key, so the key has to be assigned first.
        launch->rtsp_cipher.emplace(launch->aes_key, false);
      }
      return launch;
    }

    test_support::rtsp_client_t client(bool encrypted) {
      // The port is read at the time of the call, so after a restart a new client is needed.
      return test_support::rtsp_client_t {"127.0.0.1", rtsp_port(), encrypted ? std::optional {session_key} : std::nullopt};
    }

    std::size_t session_set_size() {
      // The server's threads add and remove sessions under this mutex while the test counts them.
      std::lock_guard lock {rtsp_stream::global_server.session_mutex};
      return rtsp_stream::global_server.sessions.size();
    }

    config::general_t saved_general;
    config::stream_t saved_stream;
    safe::event_post_t<bool> shutdown_event;
    std::thread server_thread;
    std::uint32_t last_launch_id = 1000;
    // The factory copies this into each session it makes, so a change takes effect from the next
    // ANNOUNCE on.
    int start_result = 0;
    std::mutex made_mutex;
    // In the order they were made, including those whose start failed. Holding them here lets a
    // test read a session's state after the server has let go of it.
    std::vector<std::shared_ptr<recorded_session_t>> made;
  };

  TEST_F(rtsp_server, serves_the_handshake_in_clients_order_plain_and_encrypted) {
    // Mode 1 means probed and not available, so DESCRIBE must leave out both codec lines checked
    // below.
    video::active_hevc_mode = 1;
    video::active_av1_mode = 1;
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted ? "rtspenc" : "rtsp");
      rtsp_stream::post_launch_session(make_launch(encrypted));
      auto rtsp = client(encrypted);
      test_support::log_capture_t log;

      // The elements of a braced list are evaluated from left to right, so the requests go out in
      // this order with CSeq 1 to 7.
      std::vector<test_support::rtsp_reply_t> replies {
        rtsp.options(),
        rtsp.describe(),
        rtsp.setup("audio"),
        rtsp.setup("video"),
        rtsp.setup("control"),
        rtsp.announce(test_support::rtsp_client_t::announce_sdp()),
        rtsp.play(),
      };
      for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const auto &reply = replies[i];
        ASSERT_TRUE(reply.well_formed) << reply.text;
        EXPECT_EQ("RTSP/1.0 200 OK", reply.status_line);
        EXPECT_EQ(std::to_string(i + 1), reply.header("CSeq"));
        EXPECT_EQ(0u, reply.trailing_bytes);
        for (const auto &[name, value] : reply.headers) {
          EXPECT_FALSE(value.starts_with(' ')) << name;  // exactly one space after the colon
        }
        if (encrypted) {
          // One frame per answer, counted from 1 for this launch, so the frame number matches the
          // CSeq.
          EXPECT_EQ(std::vector<std::uint32_t> {static_cast<std::uint32_t>(i + 1)}, reply.frame_sequence_numbers);
        }
      }

      const auto base = config::general.port;
      const auto &describe = replies[1];
      EXPECT_NE(std::string::npos, describe.body.find("a=fmtp:97 surround-params=21101\n"));
      EXPECT_EQ(std::string::npos, describe.body.find("sprop-parameter-sets=AAAAAU"));
      EXPECT_EQ(std::string::npos, describe.body.find("AV1/90000"));
      // In the order the streams were set up above: audio, video, control, which are replies 2, 3
      // and 4.
      const int offsets[] {11, 9, 10};
      for (int stream = 0; stream < 3; ++stream) {
        const auto &setup = replies[2 + stream];
        EXPECT_EQ("DEADBEEFCAFE;timeout = 90", setup.header("Session"));
        EXPECT_EQ("server_port=" + std::to_string(base + offsets[stream]), setup.header("Transport"));
      }
      EXPECT_EQ("0123456789ABCDEF", replies[2].header("X-LV-Ping-Payload"));
      EXPECT_EQ("0123456789ABCDEF", replies[3].header("X-LV-Ping-Payload"));
      // 0x12345678 from make_launch, written in decimal. The control stream gets this value where
      // audio and video get the ping payload.
      EXPECT_EQ("305419896", replies[4].header("X-LV-Connect-Data"));
      EXPECT_FALSE(replies[4].has_header("X-LV-Ping-Payload"));
      // The session's tokens never reach the log.
      EXPECT_EQ(std::string::npos, log.text().find("0123456789ABCDEF"));
      EXPECT_EQ(std::string::npos, log.text().find("305419896"));

      ASSERT_EQ(1u, made.size());
      EXPECT_EQ("127.0.0.1", made[0]->client_address);
      EXPECT_EQ("127.0.0.1", made[0]->local_address.to_string());
      EXPECT_EQ(1392, made[0]->config.packetSize);
      EXPECT_EQ(1, rtsp_stream::live_session_count());

      rtsp_stream::stop_all_sessions();
      EXPECT_EQ(0, rtsp_stream::live_session_count());
      EXPECT_EQ(stream::session::state_e::STOPPED, made[0]->state());
      // The second pass expects one session again and posts a launch for another client. That post
      // would be refused if this launch, which stays pending after its ANNOUNCE, were not dropped.
      made.clear();
      rtsp_stream::drop_launch_session(last_launch_id);
    }
  }

  TEST_F(rtsp_server, plain_requests_arrive_in_pieces_and_get_one_answer) {
    rtsp_stream::post_launch_session(make_launch(false));
    // Longer than the 2048 bytes of the request buffer, so the header cannot end within it.
    const std::string big_option = "X-Filler: " + std::string(2100, 'x') + "\r\n";
    struct case_t {
      const char *name;
      std::vector<std::string> segments;
      std::string status_line;
      std::string cseq;
    };
    // A request is whole once the blank line and the stated payload are there, however it was cut
    // up: "abc" and "def" make up the 6 bytes. Bytes beyond the stated length and a second request
    // are left unanswered.
    const case_t cases[] = {
      {"blank line split across reads", {"OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r", "\n"}, "RTSP/1.0 200 OK", "1"},
      {"payload after the header", {"PLAY / RTSP/1.0\r\nCSeq: 2\r\nContent-length: 6\r\n\r\nabc", "def"}, "RTSP/1.0 200 OK", "2"},
      {"more payload than stated", {"PLAY / RTSP/1.0\r\nCSeq: 3\r\nContent-length: 1\r\n\r\nabc"}, "RTSP/1.0 200 OK", "3"},
      {"second request on the connection", {"OPTIONS x RTSP/1.0\r\nCSeq: 4\r\n\r\n", "OPTIONS x RTSP/1.0\r\nCSeq: 5\r\n\r\n"}, "RTSP/1.0 200 OK", "4"},
      {"header beyond the buffer", {"OPTIONS x RTSP/1.0\r\nCSeq: 6\r\n" + big_option + "\r\n"}, "RTSP/1.0 400 BAD REQUEST", ""},
      {"stated payload beyond the buffer", {"PLAY / RTSP/1.0\r\nCSeq: 7\r\nContent-length: 5000\r\n\r\n" + std::string(2100, 'p')}, "RTSP/1.0 400 BAD REQUEST", ""},
      {"malformed", {"OPTIONS x RTSP/1.1\r\nCSeq: 8\r\n\r\n"}, "RTSP/1.0 400 BAD REQUEST", ""},
      {"unknown command", {"GET_PARAMETER x RTSP/1.0\r\nCSeq: 9\r\n\r\n"}, "RTSP/1.0 404 NOT FOUND", ""},
      {"unknown stream", {"SETUP streamid=Video/0/0 RTSP/1.0\r\nCSeq: 10\r\n\r\n"}, "RTSP/1.0 404 NOT FOUND", ""},
    };
    auto rtsp = client(false);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto reply = rtsp.send_segments(c.segments);
      ASSERT_TRUE(reply.well_formed) << reply.text;
      EXPECT_EQ(c.status_line, reply.status_line);
      EXPECT_EQ(c.cseq, reply.header("CSeq"));
      // The 400 and 404 answers in this table carry no header at all, not even the CSeq of the
      // request.
      EXPECT_EQ(c.cseq.empty(), reply.headers.empty());
      EXPECT_EQ(0u, reply.trailing_bytes);
    }
  }

  TEST_F(rtsp_server, encrypted_faults_get_an_encrypted_bad_request) {
    rtsp_stream::post_launch_session(make_launch(true));
    auto rtsp = client(true);
    const std::string options = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    struct case_t {
      const char *name;
      test_support::rtsp_frame_t frame;
      int status;
    };
    // After the text, a frame takes the encrypted bit, whether its tag is spoilt, and a stated
    // length in place of the true one. The stated 2024 bytes and 24 more come to exactly 2048,
    // which is already too long.
    const case_t cases[] = {
      {"encrypted bit clear", {options, false, false, std::nullopt}, 400},
      {"frame of the buffer's size", {options, true, false, 2048 - 24}, 400},
      {"tag does not verify", {options, true, true, std::nullopt}, 400},
      {"malformed text", {"OPTIONS x RTSP/2.0\r\nCSeq: 1\r\n\r\n", true, false, std::nullopt}, 400},
      {"sound frame", {options, true, false, std::nullopt}, 200},
    };
    // Kept across the rows: the numbers go on from one request to the next and do not start over.
    std::uint32_t host_frame = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto reply = rtsp.send_frame(c.frame);
      ASSERT_TRUE(reply.well_formed);
      EXPECT_EQ(c.status, reply.status);
      // Every answer, refusals included, takes the next number of the launch.
      EXPECT_EQ(std::vector<std::uint32_t> {++host_frame}, reply.frame_sequence_numbers);
    }

    auto plain = client(false).options();
    EXPECT_TRUE(plain.answered);
    EXPECT_FALSE(plain.well_formed);  // the refusal is encrypted too
  }

  TEST_F(rtsp_server, serves_only_the_launching_client_while_a_launch_is_pending) {
    // Without a pending launch the connection is closed with no answer at all, not even a refusal.
    EXPECT_FALSE(client(false).options().answered);

    rtsp_stream::post_launch_session(make_launch(false, "10.1.2.3"));
    EXPECT_FALSE(client(false).options().answered);
    // Dropped before the next post, which would otherwise be refused in favour of this one.
    rtsp_stream::drop_launch_session(last_launch_id);

    // A dual-stack server sees 127.0.0.1 as a mapped address; it is compared unmapped.
    stop_server();
    // An empty bind address with the family "both" listens on IPv4 and IPv6 through one port.
    start_server("both", "");
    rtsp_stream::post_launch_session(make_launch(false, "127.0.0.1"));
    EXPECT_EQ(200, client(false).options().status);
  }

  TEST_F(rtsp_server, pending_launch_expires_after_ping_timeout) {
    // Has to be set before the launch is posted, since its waiting time starts there.
    config::stream.ping_timeout = 50ms;
    test_support::log_capture_t log;
    auto launch = make_launch(false);
    rtsp_stream::post_launch_session(launch);
    ASSERT_TRUE(eventually([] {
      return !rtsp_stream::global_server.pending_launch.ready();
    }));
    // Polled on its own, because the log line may follow a moment after the launch is gone.
    EXPECT_TRUE(eventually([&] {
      return log.contains("Event timeout: [" + launch->client_uniqueid + "]");
    }));
    EXPECT_FALSE(client(false).options().answered);
  }

  TEST_F(rtsp_server, keeps_the_first_pending_launch) {
    test_support::log_capture_t log;
    auto first = make_launch(false);
    EXPECT_TRUE(rtsp_stream::post_launch_session(first));
    // A pending launch blocks other clients but not its own, which may launch again.
    EXPECT_TRUE(rtsp_stream::launch_pending_for_another_client("another client"));
    EXPECT_FALSE(rtsp_stream::launch_pending_for_another_client(first->client_identity));
    EXPECT_FALSE(rtsp_stream::post_launch_session(make_launch(false)));
    EXPECT_TRUE(log.contains("Another client's launch is pending; launch session [" + std::to_string(last_launch_id) + "] is refused"));

    // last_launch_id belongs to the refused second launch here. A drop names the launch it means,
    // so a late one for another launch cannot clear the one that waits.
    rtsp_stream::drop_launch_session(last_launch_id);
    EXPECT_TRUE(log.contains("Attempted to clear unexpected session: " + std::to_string(last_launch_id) + " vs " + std::to_string(first->session_id)));
    EXPECT_EQ(first, rtsp_stream::global_server.pending_launch.peek(0ms));

    rtsp_stream::drop_launch_session(first->session_id);
    EXPECT_FALSE(rtsp_stream::global_server.pending_launch.ready());
  }

  TEST_F(rtsp_server, refused_or_failed_announce_leaves_the_sessions_as_they_were) {
    rtsp_stream::post_launch_session(make_launch(false));
    auto rtsp = client(false);

    auto out_of_range = rtsp.announce(test_support::rtsp_client_t::announce_sdp({{"x-nv-video[0].packetSize", "70000"}}));
    // Well-formed text with a bad value gets the CSeq back, unlike malformed text. The refusal
    // comes before a session is made.
    EXPECT_EQ("RTSP/1.0 400 BAD REQUEST", out_of_range.status_line);
    EXPECT_EQ("1", out_of_range.header("CSeq"));
    EXPECT_TRUE(made.empty());

    start_result = -1;
    // The refusal before did not use up the launch, so the same client may announce again. This
    // time a session is made and its start fails, hence one in `made` and none live.
    auto failed = rtsp.announce(test_support::rtsp_client_t::announce_sdp());
    EXPECT_EQ("RTSP/1.0 500 Internal Server Error", failed.status_line);
    EXPECT_EQ("2", failed.header("CSeq"));
    EXPECT_EQ(1u, made.size());
    EXPECT_EQ(0, rtsp_stream::live_session_count());
  }

  TEST_F(rtsp_server, handler_thread_reaps_stopping_sessions) {
    auto rtsp = client(false);
    for (int launch = 0; launch < 2; ++launch) {
      rtsp_stream::post_launch_session(make_launch(false));
      ASSERT_EQ(200, rtsp.announce(test_support::rtsp_client_t::announce_sdp()).status);
      // A launch stays pending after its ANNOUNCE, so it must go before another client's can be
      // posted.
      rtsp_stream::drop_launch_session(last_launch_id);
    }
    ASSERT_EQ(2u, session_set_size());

    // stop() leaves the session in STOPPING. Joining it and taking it out of the set is up to the
    // server, with no further request to prompt it.
    made[0]->stop();
    ASSERT_TRUE(eventually([this] {
      return session_set_size() == 1;
    }));
    EXPECT_EQ(stream::session::state_e::STOPPED, made[0]->state());
    EXPECT_EQ(stream::session::state_e::RUNNING, made[1]->state());
    EXPECT_EQ(1, rtsp_stream::live_session_count());
  }

  TEST_F(rtsp_server, a_client_streams_one_session_at_a_time) {
    const auto sdp = test_support::rtsp_client_t::announce_sdp();
    auto rtsp = client(false);
    // A resume and its ANNOUNCE, again and again: each new session ends the one before.
    for (int resume = 0; resume < 100; ++resume) {
      // The launch of the round before is still pending, yet the post is accepted: a client's
      // newer launch takes the place of its own older one.
      ASSERT_TRUE(rtsp_stream::post_launch_session(make_launch(false, "127.0.0.1", "one client")));
      ASSERT_EQ(200, rtsp.announce(sdp).status);
    }
    EXPECT_EQ(1, rtsp_stream::live_session_count());
    ASSERT_EQ(100u, made.size());
    for (std::size_t older = 0; older + 1 < made.size(); ++older) {
      // STOPPED and not STOPPING: the server waited for the older session to end.
      EXPECT_EQ(stream::session::state_e::STOPPED, made[older]->state()) << older;
    }
    EXPECT_EQ(stream::session::state_e::RUNNING, made.back()->state());

    // Another client's session is not its to end.
    rtsp_stream::drop_launch_session(last_launch_id);
    ASSERT_TRUE(rtsp_stream::post_launch_session(make_launch(false, "127.0.0.1", "another client")));
    ASSERT_EQ(200, rtsp.announce(sdp).status);
    rtsp_stream::drop_launch_session(last_launch_id);
    ASSERT_TRUE(rtsp_stream::post_launch_session(make_launch(false, "127.0.0.1", "one client")));
    ASSERT_EQ(200, rtsp.announce(sdp).status);
    EXPECT_EQ(2, rtsp_stream::live_session_count());
    // made[100] is the other client's session and made[101] the newest of "one client", which
    // ended made[99] alone. That leaves two live.
    EXPECT_EQ(stream::session::state_e::RUNNING, made[100]->state());
  }

  TEST_F(rtsp_server, the_host_streams_a_bounded_number_of_sessions) {
    // The clock is held still from here on, so the refusals below fall into one log interval
    // however slow the machine is.
    fake_clock_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    host_clock::set_source(fake_now);
    const auto sdp = test_support::rtsp_client_t::announce_sdp();
    auto rtsp = client(false);
    for (std::size_t place = 0; place < rtsp_stream::max_live_sessions; ++place) {
      // Each launch is another client's, so the sessions add up instead of replacing one another.
      rtsp_stream::post_launch_session(make_launch(false));
      ASSERT_EQ(200, rtsp.announce(sdp).status);
      rtsp_stream::drop_launch_session(last_launch_id);
    }

    test_support::log_capture_t log;
    rtsp_stream::post_launch_session(make_launch(false));
    for (int again = 0; again < 3; ++again) {
      auto refused = rtsp.announce(sdp);
      EXPECT_EQ("RTSP/1.0 503 Service Unavailable", refused.status_line);
      EXPECT_FALSE(refused.header("CSeq").empty());
    }
    EXPECT_EQ(rtsp_stream::max_live_sessions, made.size()) << "a refused ANNOUNCE makes no session";
    EXPECT_EQ(static_cast<int>(rtsp_stream::max_live_sessions), rtsp_stream::live_session_count());
    const std::string refusal = "ANNOUNCE refused, the host streams its most sessions [" + std::to_string(rtsp_stream::max_live_sessions) + "]: client [127.0.0.1]";
    EXPECT_EQ(1u, occurrences(log.text(), refusal));

    // A session that ends gives its place to the waiting client.
    made[0]->stop();
    // No waiting is needed in between: a session in STOPPING no longer counts towards the limit,
    // even if it has not been taken out yet. The refused launch is still pending and serves for
    // this ANNOUNCE.
    EXPECT_EQ(200, rtsp.announce(sdp).status);
    EXPECT_EQ(static_cast<int>(rtsp_stream::max_live_sessions), rtsp_stream::live_session_count());
  }
  TEST_F(rtsp_server, port_taken_ends_the_host) {
    stop_server();
    // Another listener on the RTSP port: the server cannot bind it.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets this bind succeed while earlier connections on the port are still in TIME_WAIT after
    // the server's stop.
    const int reuse = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(rtsp_port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    // Listening matters: on Linux, two sockets with SO_REUSEADDR may share a port as long as
    // neither of them listens.
    ASSERT_EQ(0, ::listen(blocker, 1));

    test_support::log_capture_t log;
    // stop_server() raised the old hub's shutdown event. With a new hub, the event can be found
    // set only if the server raises it itself.
    mail::hub = std::make_shared<safe::mail_raw_t>();
    shutdown_event = mail::hub->event<bool>("shutdown");
    // Runs on the test's own thread, because it is expected to return as soon as binding fails.
    rtsp_stream::start();
    ::close(blocker);
    EXPECT_TRUE(shutdown_event->ready());
    EXPECT_TRUE(log.contains("Couldn't bind RTSP server to port [" + std::to_string(rtsp_port()) + "], "));
  }
  TEST_F(rtsp_server, accepting_goes_on_after_a_failed_accept) {
#ifdef LUMIVANE_CHECKS_UNDEFINED_BEHAVIOUR
    // Its check of virtual calls opens a pipe to probe memory, and fails with none left.
    GTEST_SKIP() << "the undefined-behaviour checker cannot run without free descriptors";
#endif
    rtsp_stream::post_launch_session(make_launch(false));
    test_support::log_capture_t log;
    // The client's descriptor is taken before they run out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(rtsp_port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    {
      test_support::descriptors_exhausted_t exhausted;
      // Succeeds although the server cannot accept: the kernel completes the connection and keeps
      // it in the listen queue until a later accept takes it.
      ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
      ASSERT_TRUE(eventually([&log] {
        return log.contains("Couldn't accept incoming connections: ");
      }));
    }
    const std::string request = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    // The descriptors are free again, so the next try to accept picks up the waiting connection.
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // test program.
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
    std::string received;
    char chunk[512];
    // Reads until the server closes the connection after its answer.
    for (ssize_t count; (count = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    EXPECT_TRUE(received.starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\n")) << received;
  }

  TEST_F(rtsp_server, a_launch_makes_at_most_one_streaming_session) {
    const auto sdp = test_support::rtsp_client_t::announce_sdp();
    rtsp_stream::post_launch_session(make_launch(false));
    auto rtsp = client(false);
    test_support::log_capture_t log;

    // A start that failed made no session: the launch may try again.
    start_result = -1;
    EXPECT_EQ(500, rtsp.announce(sdp).status);
    start_result = 0;
    EXPECT_EQ(200, rtsp.announce(sdp).status);

    fake_clock_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    host_clock::set_source(fake_now);
    for (int again = 0; again < 3; ++again) {
      auto refused = rtsp.announce(sdp);
      EXPECT_EQ("RTSP/1.0 403 Forbidden", refused.status_line);
      // CSeq 1 and 2 went to the failed and the successful ANNOUNCE, so the refusals count from 3.
      EXPECT_EQ(std::to_string(3 + again), refused.header("CSeq"));
    }
    // The session whose start failed and the one that runs; the refused requests made none.
    EXPECT_EQ(2u, made.size());
    EXPECT_EQ(1, rtsp_stream::live_session_count());
    // The client may repeat the refused ANNOUNCE without end: one line per interval.
    const std::string refusal = "ANNOUNCE refused: launch session [" + std::to_string(last_launch_id) + "] already has its streaming session";
    EXPECT_EQ(1u, occurrences(log.text(), refusal));
    // Three refusals gave one line and two held back. Once the interval has passed, the fourth
    // writes a line again and names those two.
    fake_clock_ns += std::chrono::nanoseconds {logging::repeated_failure_log_interval}.count();
    EXPECT_EQ(403, rtsp.announce(sdp).status);
    EXPECT_TRUE(log.contains(refusal + " (and 2 more within 10 seconds of the previous line)"));

    // The next launch makes its own.
    rtsp_stream::drop_launch_session(last_launch_id);
    rtsp_stream::post_launch_session(make_launch(false));
    EXPECT_EQ(200, rtsp.announce(sdp).status);
    EXPECT_EQ(2, rtsp_stream::live_session_count());
  }

  TEST_F(rtsp_server, connections_without_a_whole_request_in_time_are_closed) {
    restart_server([](rtsp_stream::rtsp_server_t &server) {
      server.request_timeout = 100ms;
    });
    rtsp_stream::post_launch_session(make_launch(false));
    const int idle = connect_raw(rtsp_port());
    const int partial = connect_raw(rtsp_port());
    const int trickling = connect_raw(rtsp_port());
    // The line ends are there but the blank line is not, so the request stays incomplete.
    const std::string header_start = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n";
    ASSERT_EQ(static_cast<ssize_t>(header_start.size()), ::send(partial, header_start.data(), header_start.size(), MSG_NOSIGNAL));

    // The trickling client sends one more byte of a header line at every look, and is closed all the same.
    EXPECT_TRUE(eventually([&] {
      ::send(trickling, "X", 1, MSG_NOSIGNAL);
      // The time limit covers the whole request and is not extended by new bytes. A connection
      // once closed reads as closed at later looks too, so the three need not close at the same
      // moment.
      return closed_unanswered(idle) && closed_unanswered(partial) && closed_unanswered(trickling);
    }));
    for (int fd : {idle, partial, trickling}) {
      ::close(fd);
    }
  }

  TEST_F(rtsp_server, one_address_holds_a_bounded_number_of_connections) {
    restart_server([](rtsp_stream::rtsp_server_t &server) {
      // Long enough that neither this nor the launch's expiry closes a connection during the test,
      // which leaves the limit per address as the cause.
      server.request_timeout = 1h;
    });
    config::stream.ping_timeout = 1h;
    rtsp_stream::post_launch_session(make_launch(false));
    std::vector<int> held;
    for (std::size_t i = 0; i < rtsp_stream::max_connections_per_address; ++i) {
      held.push_back(connect_raw(rtsp_port()));
    }
    const int beyond = connect_raw(rtsp_port());
    EXPECT_TRUE(eventually([&] {
      return closed_unanswered(beyond);
    }));
    ::close(beyond);
    for (int fd : held) {
      // The connection beyond the limit is turned away; those already there are not pushed out for
      // it.
      EXPECT_FALSE(closed_unanswered(fd));
    }

    // A connection that ends gives its place to the next request.
    ::close(held.back());
    // Taken from the list so that the loop at the end does not close the descriptor twice.
    held.pop_back();
    // Tried repeatedly, since the server learns of the close a little later; until then a new
    // connection is still one too many.
    EXPECT_TRUE(eventually([this] {
      return client(false).options().status == 200;
    }));
    for (int fd : held) {
      ::close(fd);
    }
  }

  TEST_F(rtsp_server, failed_accepts_are_logged_at_most_once_per_interval) {
#ifdef LUMIVANE_CHECKS_UNDEFINED_BEHAVIOUR
    GTEST_SKIP() << "the undefined-behaviour checker cannot run without free descriptors";
#endif
    restart_server([](rtsp_stream::rtsp_server_t &server) {
      // With such a short delay many accepts fail between two looks at the log, so there are lines
      // to hold back and count.
      server.accept_retry_delay = 1ms;
    });
    fake_clock_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    host_clock::set_source(fake_now);
    rtsp_stream::post_launch_session(make_launch(false));
    test_support::log_capture_t log;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(rtsp_port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    {
      test_support::descriptors_exhausted_t exhausted;
      ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
      // The clock moves a second at every look while accepting fails every millisecond.
      EXPECT_TRUE(eventually([&log] {
        // After about ten looks the fake clock has passed the interval, and the next failure
        // writes a line with the number held back. No real ten seconds have to go by.
        fake_clock_ns += std::chrono::nanoseconds {1s}.count();
        return log.contains(" more within 10 seconds of the previous line)");
      }));
    }
    ::close(fd);
    EXPECT_TRUE(log.contains("Couldn't accept incoming connections: "));
  }
}  // namespace
