/**
 * @file tests/stream/control_stream_test.cpp
 * @brief The control stream on loopback with a stock ENet client: binding
 *        by connect data and by address, messages in, plain and enveloped
 *        with both IV kinds, legacy input with its chained IV, messages
 *        out, and the ways a session ends.
 */
#include <atomic>

#include "src/core/host_clock.h"
#include "src/stream/control_stream.h"
#include "tests/input/packet_builders.h"
#include "tests/stream/held_clock.h"
#include "tests/stream/streaming_fixture.h"
#include "tests/support/log_capture.h"

namespace {
  using namespace test_support;

  /** How a client speaks on its control stream. */
  struct dialect_t {
    const char *name;
    // ENCRYPTED_CONTROL here puts each message in an envelope; with 0 messages travel plain.
    int reliable_udp;
    int encryption;

    bool enveloped() const {
      return reliable_udp == stream::ENCRYPTED_CONTROL;
    }

    // This is a bit test, so other flags may be set beside it, as ENC_FLAG_VIDEO is in the last
    // dialect. It selects between the two IV lengths and has no bearing on a plain dialect.
    bool twelve_byte_iv() const {
      return encryption & stream::ENC_FLAG_CONTROL;
    }
  };

  // Some tests pick an entry by position: dialects[0] must stay the plain one and dialects[2] the
  // enveloped one with the 12-byte IV.
  const dialect_t dialects[] = {
    {"plain", 0, 0},
    {"enveloped, 16-byte IV", stream::ENCRYPTED_CONTROL, 0},
    {"enveloped, 12-byte IV", stream::ENCRYPTED_CONTROL, stream::ENC_FLAG_CONTROL | stream::ENC_FLAG_VIDEO},
  };

  // The low byte comes first: 0x0102 gives 02 01, and the cast drops the upper bits.
  bytes_t le16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  }

  /** An invalidation request as clients send it: first and last frame, then 8 bytes the host does not read. */
  bytes_t invalidation(std::int64_t first, std::int64_t last) {
    bytes_t bytes;
    // Both numbers are written as eight bytes, lowest first. For frames 3 and 4, byte 0 is 3, byte
    // 8 is 4 and the other bytes up to 16 are 0.
    for (auto value : {first, last}) {
      for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
      }
    }
    // The two numbers fill 16 bytes, and the zeros added here bring the request to its 24.
    bytes.resize(24, 0);
    return bytes;
  }

  // Tests send this packet and then compare the session's queued input with it, so the host has to
  // pass the bytes on unchanged.
  bytes_t key_down_packet() {
    return key_packet(true, 0x41);
  }

  // Puts the steps that depend on the dialect into helpers, so that one test body can run over the
  // whole table of dialects.
  class control_stream: public streaming_test {
  protected:
    /** A started session and a client connected to it; the client's bytes in the dialect. */
    std::shared_ptr<stream::session_t> connect(control_client_t &client, const dialect_t &dialect, int feature_flags, std::uint32_t data) {
      // The session is started first, since a connection request is accepted for a session that
      // waits for it. The data passed to the client has to suit the feature flags: connect_data
      // when the feature is set, 0 when the client is to be matched by address.
      auto session = start_session(make_config(feature_flags, dialect.reliable_udp, dialect.encryption));
      // An ASSERT cannot be used in a function that returns a value. After a failed connection the
      // caller still gets the session and can end it.
      EXPECT_TRUE(client.connect(control_port(), data, 5s));
      return session;
    }

    /** Sends a client message plain or enveloped, as the dialect wants. */
    static void send(control_client_t &client, const dialect_t &dialect, std::uint16_t type, const bytes_t &payload) {
      // A failed ASSERT in this helper returns from the helper alone; the test that called it
      // carries on.
      if (dialect.enveloped()) {
        ASSERT_TRUE(client.send_enveloped(type, payload));
      } else {
        ASSERT_TRUE(client.send_plain(type, payload));
      }
    }

    /** The next host message as plain bytes, opened when the dialect envelopes. */
    static std::optional<bytes_t> next_message(control_client_t &client, const dialect_t &dialect) {
      // Takes whatever message comes next, so a test has to read host messages in the order it
      // caused them. The result is empty when nothing arrives within five seconds.
      auto packet = client.receive(5s);
      if (!packet || !dialect.enveloped()) {
        return packet;
      }
      return client.open(*packet);
    }
  };

  TEST_F(control_stream, binds_by_connect_data_and_by_address) {
    struct case_t {
      const char *name;
      int feature_flags;
      std::uint32_t data;
      const char *bound_by;
    };
    // The last case shows that claiming the feature is not enough: with 0 as its data the client
    // is still matched by its address.
    const case_t cases[] = {
      {"connect data presented", stream::CLIENT_FF_CONNECT_DATA, connect_data, "by connect data match [v2]"},
      {"no connect data feature", 0, 0, "by IP address match [v1]"},
      {"feature claimed, connect data 0", stream::CLIENT_FF_CONNECT_DATA, 0, "by IP address match [v1]"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      log_capture_t log;
      control_client_t client {session_key, false};
      auto session = connect(client, dialects[0], c.feature_flags, c.data);
      ASSERT_TRUE(client.send_plain(stream::IDX_PERIODIC_PING, {}));
      // The host's control thread writes this line, so the test polls for it instead of expecting
      // it right after the send.
      ASSERT_TRUE(eventually([&] {
        return log.contains("CLIENT CONNECTED");
      }));
      EXPECT_TRUE(log.contains(std::string {"Initialized new control stream session "} + c.bound_by));
      EXPECT_TRUE(log.contains("Control local address [127.0.0.1]"));
      EXPECT_FALSE(log.contains("Rejected connection"));
      // Client and session are both ended in each pass, so the next case starts with its own
      // session as the one waiting.
      client.disconnect();
      end_session(session);
    }
  }

  TEST_F(control_stream, connection_requests_that_name_no_waiting_session_are_dropped) {
    config::stream.ping_timeout = 10s;
    log_capture_t log;
    auto session = start_session(make_config(stream::CLIENT_FF_CONNECT_DATA, 0, 0));
    {
      // The control thread reads the session under the session-list lock.
      auto &server = session->broadcast_ref->control_server;
      // Once the expected address is one that no loopback client has, a match by address is
      // impossible and just the connect data can name the session.
      std::lock_guard lock {server.session_mutex};
      session->control.expected_peer_address = "192.0.2.1";
    }
    connect_requests_t stray {"127.0.0.1", 1};
    // One off from the real connect data and from an unexpected address, so this request matches
    // the session in neither way.
    stray.send(control_port(), connect_data + 1);

    // The session's client names it by connect data from another address than the expected one.
    control_client_t client {session_key, false};
    ASSERT_TRUE(client.connect(control_port(), connect_data, 5s));
    ASSERT_TRUE(client.send_plain(stream::IDX_PERIODIC_PING, {}));
    ASSERT_TRUE(eventually([&] {
      return log.contains("CLIENT CONNECTED");
    }));
    EXPECT_TRUE(log.contains("Initialized new control stream session by connect data match [v2]"));
    // Had the host taken the stray request, its answer would have arrived before the client's.
    stray.service();
    EXPECT_EQ(0u, stray.connected);
    // The rejection line belongs to peers whose handshake completed, as in the test of handshakes
    // beyond the one peer. A request dropped earlier must not produce it.
    EXPECT_FALSE(log.contains("Rejected connection"));
    client.disconnect();
    end_session(session);
  }

  TEST_F(control_stream, half_open_connections_from_elsewhere_leave_room_for_a_new_session) {
    // Longer than the three seconds the client may take to connect, so a slow connection does not
    // run into the ping timeout.
    config::stream.ping_timeout = 10s;
    struct case_t {
      const char *name;
      int feature_flags;
      std::uint32_t data;
    };
    const case_t cases[] = {
      {"client named by address", 0, 0},
      {"client named by connect data", stream::CLIENT_FF_CONNECT_DATA, connect_data},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      log_capture_t log;
      auto session = start_session(make_config(c.feature_flags, 0, 0));
      // As many half-open requests as the control host has peers, from another loopback address.
      connect_requests_t flood {"127.0.0.2", 128};
      // The flood goes out before the client tries to connect. If each of the 128 requests took a
      // peer, none would be left and the client's connection below would fail.
      flood.send(control_port(), 0);

      control_client_t client {session_key, false};
      EXPECT_TRUE(client.connect(control_port(), c.data, 3s));
      ASSERT_TRUE(client.send_plain(stream::IDX_PERIODIC_PING, {}));
      EXPECT_TRUE(eventually([&] {
        return log.contains("CLIENT CONNECTED");
      }));
      // Lets the flooding side process any answers that came in; without this the count below
      // could be 0 just because nobody had looked.
      flood.service();
      EXPECT_EQ(0u, flood.connected);
      client.disconnect();
      end_session(session);
    }
  }

  TEST_F(control_stream, handshakes_beyond_the_sessions_one_peer_are_rejected_with_a_rate_limited_line) {
    config::stream.ping_timeout = 10s;
    // With the clock held, the number of rejection lines counted at the end does not depend on how
    // long the handshakes take.
    held_clock_t clock;
    log_capture_t log;
    auto session = start_session(make_config(0, 0, 0));
    // All requests reach the host while the session still waits: each completes its handshake.
    constexpr std::size_t clients = 20;
    std::vector<std::unique_ptr<connect_requests_t>> requests;
    for (std::size_t i = 0; i < clients; ++i) {
      requests.push_back(std::make_unique<connect_requests_t>("127.0.0.1", 1));
      // Nothing is serviced in this loop, so the handshakes are left to complete in the polling
      // below, after the last request has been sent.
      requests.back()->send(control_port(), 0);
    }
    ASSERT_TRUE(eventually([&] {
      // The sums start from 0 in each poll because every request keeps its own running counts.
      // Servicing each request is also what moves its side of the handshake forward.
      std::size_t connected = 0;
      std::size_t disconnected = 0;
      for (auto &request : requests) {
        request->service();
        connected += request->connected;
        disconnected += request->disconnected;
      }
      // All 20 must have connected and exactly 19 must have been dropped again, which leaves the
      // one peer the session accepts.
      return connected == clients && disconnected == clients - 1;
    }));
    // The 19 rejections share one log line, since the rate limit holds back the rest.
    EXPECT_EQ(1u, count_of(log.text(), "Rejected connection from [127.0.0.1]: it's not properly set up"));
    EXPECT_TRUE(log.contains("CLIENT CONNECTED"));
    end_session(session);
  }

  TEST_F(control_stream, client_messages_reach_their_handlers) {
    for (const auto &dialect : dialects) {
      SCOPED_TRACE(dialect.name);
      log_capture_t log;
      control_client_t client {session_key, dialect.twelve_byte_iv()};
      auto session = connect(client, dialect, stream::CLIENT_FF_CONNECT_DATA, connect_data);

      send(client, dialect, stream::IDX_START_B, {});
      send(client, dialect, stream::IDX_REQUEST_IDR_FRAME, {});
      // Two requests are sent without a pop between them, to show below that the later range takes
      // the place of the earlier one.
      send(client, dialect, stream::IDX_INVALIDATE_REF_FRAMES, invalidation(1, 2));
      send(client, dialect, stream::IDX_INVALIDATE_REF_FRAMES, invalidation(3, 4));
      send(client, dialect, 0x1234, {0x01, 0x02, 0x03});
      // An envelope already encrypts its content, so the input packet goes in as it is. On a plain
      // stream the input carries its own encryption, starting from the launch IV.
      if (dialect.enveloped()) {
        send(client, dialect, stream::IDX_INPUT_DATA, key_down_packet());
      } else {
        send(client, dialect, stream::IDX_INPUT_DATA, legacy_input_envelope(session_key, launch_iv, key_down_packet()));
      }
      send(client, dialect, stream::IDX_PERIODIC_PING, {});

      ASSERT_TRUE(eventually([&] {
        return pending_input(*session) == 1;
      }));
      EXPECT_EQ(key_down_packet(), last_input(*session));
      EXPECT_TRUE(session->video.idr_events->pop(5s));
      // The range must not be popped before the second request has been handled: a pop made too
      // early could return frames 1 and 2. The log line for frame 4 marks that moment.
      ASSERT_TRUE(eventually([&] {
        return log.contains("lastFrame [4]");
      }));
      auto range = session->video.invalidate_ref_frames_events->pop(0ms);
      ASSERT_TRUE(range);
      EXPECT_EQ(std::make_pair(std::int64_t {3}, std::int64_t {4}), *range);
      // The payload was sent as 01 02 03 and is logged as one hexadecimal number with the last
      // byte first, hence 030201.
      EXPECT_TRUE(log.contains("type [Unknown] { 1234 }\n---data---\n[030201]\n---end data---"));
      // A message of unknown type is logged and otherwise ignored; it does not end the session.
      EXPECT_EQ(stream::session::state_e::RUNNING, session->state());
      client.disconnect();
      end_session(session);
    }
  }

  TEST_F(control_stream, encrypted_stream_refuses_plain_and_forged_messages) {
    const auto &dialect = dialects[2];
    log_capture_t log;
    control_client_t client {session_key, dialect.twelve_byte_iv()};
    auto session = connect(client, dialect, stream::CLIENT_FF_CONNECT_DATA, connect_data);

    ASSERT_TRUE(client.send_plain(stream::IDX_REQUEST_IDR_FRAME, {}));
    // The length field says 0x17, which is 23, one less than the 24 of the forged message below,
    // and the packet stops right after it. Such a packet is logged and dropped.
    ASSERT_TRUE(client.send_raw({0x01, 0x00, 0x17, 0x00}));
    ASSERT_TRUE(eventually([&] {
      return log.contains("Dropping unencrypted message on encrypted control stream: 0302") && log.contains("Control: Runt packet");
    }));
    // The log lines awaited above show that both messages were handled, so an IDR event would have
    // been raised by now if the plain request had been obeyed.
    EXPECT_FALSE(session->video.idr_events->ready());
    EXPECT_EQ(stream::session::state_e::RUNNING, session->state());

    // A forged tag ends the session.
    bytes_t forged {0x01, 0x00, 24, 0x00, 0, 0, 0, 0};
    // The 8 header bytes and 20 filler bytes make 28. The length field counts what follows itself,
    // 28 - 4 = 24, so the packet has a valid shape and fails at the tag check.
    forged.resize(forged.size() + 20, 0xEE);
    ASSERT_TRUE(client.send_raw(forged));
    // Unlike a plain or too short message, which is dropped, a tag that does not verify moves the
    // session to STOPPING and the client is disconnected.
    ASSERT_TRUE(eventually([&] {
      return session->state() == stream::session::state_e::STOPPING;
    }));
    EXPECT_TRUE(log.contains("Failed to verify tag"));
    EXPECT_TRUE(client.wait_for_disconnect(5s));
    end_session(session);
  }

  TEST_F(control_stream, host_messages_arrive_as_clients_read_them) {
    for (const auto &dialect : dialects) {
      SCOPED_TRACE(dialect.name);
      control_client_t client {session_key, dialect.twelve_byte_iv()};
      auto session = connect(client, dialect, stream::CLIENT_FF_CONNECT_DATA, connect_data);
      send(client, dialect, stream::IDX_PERIODIC_PING, {});

      platf::gamepad_feedback_msg_t rumble {};
      rumble.type = 0;
      rumble.id = 2;
      rumble.data.rumble = {0x1234, 0x5678};
      session->control.feedback_queue->push(rumble);
      auto message = next_message(client, dialect);
      ASSERT_TRUE(message);
      // Low bytes come first: type 0x010B, length 10, four bytes that are not taken from the
      // feedback, then id 2 and the two motor values 0x1234 and 0x5678. The length is 4 + 2 + 2 +
      // 2.
      EXPECT_EQ((bytes_t {0x0B, 0x01, 0x0A, 0x00, 0xEE, 0xFF, 0xC0, 0x00, 0x02, 0x00, 0x34, 0x12, 0x78, 0x56}), *message);

      platf::hdr_metadata_t metadata {};
      metadata.max_display_luminance = 1000;
      metadata.max_full_frame_luminance = 0x0102;
      session->control.hdr_queue->set(std::make_unique<video::hdr_info_raw_t>(video::hdr_info_raw_t {true, metadata}));
      message = next_message(client, dialect);
      ASSERT_TRUE(message);
      // The header takes 4 bytes. The 27 that follow are one byte for the enabled flag and 26 of
      // metadata.
      ASSERT_EQ(4u + 27u, message->size());
      EXPECT_EQ((bytes_t {0x0E, 0x01, 27, 0x00, 0x01}), bytes_t(message->begin(), message->begin() + 5));
      // The metadata starts at offset 5, after the header and the flag. The display luminance lies
      // 16 bytes into it and the full-frame luminance fills its last two bytes, so a change in the
      // structure's layout shows up here.
      EXPECT_EQ(le16(1000), bytes_t(message->begin() + 5 + 16, message->begin() + 5 + 18));
      EXPECT_EQ(le16(0x0102), bytes_t(message->end() - 2, message->end()));

      client.disconnect();
      end_session(session);
    }
  }

  TEST_F(control_stream, application_end_sends_the_termination_code) {
    for (const auto &dialect : dialects) {
      SCOPED_TRACE(dialect.name);
      log_capture_t log;
      control_client_t client {session_key, dialect.twelve_byte_iv()};
      auto session = connect(client, dialect, stream::CLIENT_FF_CONNECT_DATA, connect_data);
      send(client, dialect, stream::IDX_PERIODIC_PING, {});
      ASSERT_TRUE(eventually([&] {
        return log.contains("CLIENT CONNECTED");
      }));

      // Ending the application is the whole trigger: the session has to notice it, tell the client
      // and raise its own shutdown event.
      proc::launcher.terminate();
      auto message = next_message(client, dialect);
      ASSERT_TRUE(message);
      EXPECT_EQ((bytes_t {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23}), *message);
      EXPECT_TRUE(log.contains("Process terminated"));
      EXPECT_TRUE(session->mail->event<bool>("shutdown")->ready());
      end_session(session);
      // The application was ended above, and the next dialect needs a running one for its session.
      launch_application();
    }
  }

  TEST_F(control_stream, a_disconnect_ends_the_session) {
    log_capture_t log;
    control_client_t client {session_key, false};
    auto session = connect(client, dialects[0], 0, 0);
    ASSERT_TRUE(client.send_plain(stream::IDX_PERIODIC_PING, {}));
    ASSERT_TRUE(eventually([&] {
      return log.contains("CLIENT CONNECTED");
    }));
    client.disconnect();
    // The client's disconnect alone has to bring the session to STOPPING; end_session is called
    // after that has been seen, so it cannot be the cause.
    ASSERT_TRUE(eventually([&] {
      return session->state() == stream::session::state_e::STOPPING;
    }));
    EXPECT_TRUE(log.contains("CLIENT DISCONNECTED"));
    end_session(session);
    EXPECT_EQ(0, stream::session::running_sessions());
  }

  TEST_F(control_stream, sealing_follows_the_session_dialect) {
    const bytes_t termination {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23};
    for (const auto &dialect : dialects) {
      SCOPED_TRACE(dialect.name);
      // The session is allocated but not started, so no control thread shares its sequence number
      // and the exact values can be checked.
      auto session = stream::session::alloc(make_config(0, dialect.reliable_udp, dialect.encryption), make_launch());
      std::vector<std::uint8_t> buffer;
      const auto sealed = stream::seal_control_message(session.get(), termination, buffer);
      const bytes_t sealed_bytes(sealed.begin(), sealed.end());
      // A plain dialect returns the message unchanged and leaves the sequence number at 0.
      if (!dialect.enveloped()) {
        EXPECT_EQ(termination, sealed_bytes);
        EXPECT_EQ(0u, session->control.seq);
        continue;
      }
      // The extra 24 bytes are 2 for the type, 2 for the length, 4 for the sequence number and 16
      // for the tag.
      ASSERT_EQ(termination.size() + 24, sealed_bytes.size());
      // The length counts what follows it: 4 sequence bytes, 16 tag bytes and the 8 of the message
      // make 28. The sequence bytes are 0 because this is the session's first message.
      EXPECT_EQ((bytes_t {0x01, 0x00, 28, 0x00, 0, 0, 0, 0}), bytes_t(sealed_bytes.begin(), sealed_bytes.begin() + 8));
      // The sealed part begins after the 8 header bytes. The client opens it with the IV built
      // from sequence number 0 for the host's direction.
      const auto opened = gcm_open(session_key, control_iv(0, dialect.twelve_byte_iv(), true), bytes_t(sealed_bytes.begin() + 8, sealed_bytes.end()));
      ASSERT_TRUE(opened);
      EXPECT_EQ(termination, *opened);
      // The number moves on after sealing, so the next message is sealed under sequence number 1.
      EXPECT_EQ(1u, session->control.seq);
    }
  }

  TEST_F(control_stream, short_iv_ignores_all_but_the_low_sequence_byte) {
    std::vector<std::uint8_t> iv_0;
    std::vector<std::uint8_t> iv_256;
    stream::build_control_iv(iv_0, 0, false, true);
    // 256 is 0x100, whose low byte is 0 just as for sequence number 0, so the 16-byte form gives
    // the same IV for both.
    stream::build_control_iv(iv_256, 256, false, true);
    EXPECT_EQ(iv_0, iv_256);
    EXPECT_EQ(16u, iv_0.size());
    std::vector<std::uint8_t> iv_long;
    stream::build_control_iv(iv_long, 0x01020304, true, false);
    // The 12-byte form takes the whole sequence number, low byte first: 0x01020304 becomes 04 03
    // 02 01.
    EXPECT_EQ((std::vector<std::uint8_t> {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x43, 0x43}), iv_long);
  }

  TEST_F(control_stream, legacy_input_chains_its_iv_from_one_envelope_to_the_next) {
    struct case_t {
      const char *name;
      bool second_on_the_chained_iv;
      bool accepted;
    };
    const case_t cases[] = {
      {"second envelope on the last 16 bytes of the first", true, true},
      {"second envelope on the launch IV again", false, false},
    };
    // 18 bytes of plaintext: with its tag the envelope is 34 bytes, enough to pass an IV on.
    const auto first_packet = abs_move_packet(1, 2, 100, 100);
    const auto second_packet = key_down_packet();
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      log_capture_t log;
      control_client_t client {session_key, false};
      auto session = connect(client, dialects[0], stream::CLIENT_FF_CONNECT_DATA, connect_data);
      const auto first = legacy_input_envelope(session_key, launch_iv, first_packet);
      // The 4 bytes come before the encrypted part, whose 34 bytes are 18 of input and 16 of tag.
      ASSERT_EQ(4u + 34u, first.size());
      // The last 16 bytes of one envelope serve as the IV of the next, so both sides must handle
      // envelopes in the same order to stay in step.
      const bytes_t chained_iv(first.end() - 16, first.end());
      ASSERT_TRUE(client.send_plain(stream::IDX_INPUT_DATA, first));
      // After the first envelope the host expects the chained IV. Sealing with the launch IV again
      // gives a tag that does not verify, although the key is right.
      ASSERT_TRUE(client.send_plain(stream::IDX_INPUT_DATA, legacy_input_envelope(session_key, c.second_on_the_chained_iv ? chained_iv : launch_iv, second_packet)));
      ASSERT_TRUE(client.send_plain(stream::IDX_PERIODIC_PING, {}));
      if (c.accepted) {
        ASSERT_TRUE(eventually([&] {
          return pending_input(*session) == 2;
        }));
        EXPECT_EQ(second_packet, last_input(*session));
        EXPECT_EQ(stream::session::state_e::RUNNING, session->state());
      } else {
        ASSERT_TRUE(eventually([&] {
          return session->state() == stream::session::state_e::STOPPING;
        }));
        EXPECT_TRUE(log.contains("Failed to verify tag"));
        // The refused envelope leaves no trace in the input queue: the first packet is still the
        // last one there.
        EXPECT_EQ(first_packet, last_input(*session));
      }
      client.disconnect();
      end_session(session);
    }
  }

  TEST_F(control_stream, feedback_other_than_rumble_arrives_as_clients_read_it) {
    struct case_t {
      const char *name;
      platf::gamepad_feedback_msg_t feedback;
      bytes_t message;  ///< type, length, then the payload; little-endian
    };
    // The message starts zeroed, and the caller then fills the member of data that belongs to the
    // type it passed.
    auto feedback = [](std::uint32_t type, std::uint16_t id) {
      platf::gamepad_feedback_msg_t message {};
      message.type = type;
      message.id = id;
      return message;
    };
    auto trigger_rumble = feedback(platf::feedback_rumble_triggers, 3);
    trigger_rumble.data.rumble_triggers = {0x1122, 0x3344};
    // 250 is 0xFA and is sent as two bytes, FA 00, followed by the single byte 2. With the
    // two-byte id that makes the length 5.
    auto motion = feedback(platf::feedback_motion_event_state, 1);
    motion.data.motion_event_state = {250, 2};
    // The id has two different bytes, so the expected 02 01 shows that it is sent as a 16-bit
    // value with the low byte first.
    auto rgb_led = feedback(platf::feedback_rgb_led, 0x0102);
    rgb_led.data.rgb_led = {0x10, 0x20, 0x30};
    const case_t cases[] = {
      {"trigger rumble", trigger_rumble, {0x00, 0x55, 0x06, 0x00, 0x03, 0x00, 0x22, 0x11, 0x44, 0x33}},
      {"motion event state", motion, {0x01, 0x55, 0x05, 0x00, 0x01, 0x00, 0xFA, 0x00, 0x02}},
      {"RGB LED", rgb_led, {0x02, 0x55, 0x05, 0x00, 0x02, 0x01, 0x10, 0x20, 0x30}},
    };
    for (const auto &dialect : dialects) {
      SCOPED_TRACE(dialect.name);
      control_client_t client {session_key, dialect.twelve_byte_iv()};
      auto session = connect(client, dialect, stream::CLIENT_FF_CONNECT_DATA, connect_data);
      send(client, dialect, stream::IDX_PERIODIC_PING, {});
      for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each message is read before the next is pushed, so a failure points at its own case. The
        // cases share one session, so in the enveloped dialects they also cover sequence numbers
        // after the first.
        session->control.feedback_queue->push(c.feedback);
        const auto message = next_message(client, dialect);
        ASSERT_TRUE(message);
        EXPECT_EQ(c.message, *message);
      }
      client.disconnect();
      end_session(session);
    }
  }
}  // namespace
