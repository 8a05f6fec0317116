/**
 * @file src/stream/control_messages.cpp
 * @brief The control thread and the control messages: the handlers of the
 *        client's messages and the senders of feedback, HDR state and the
 *        termination code.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

#include "src/core/byte_order.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/input/input.h"
#include "src/platform/common.h"
#include "src/process/process.h"
#include "src/stream/control_stream.h"
#include "src/stream/session.h"

namespace stream {
  namespace {
    using namespace std::literals;

    // Bounds how long one idle loop pass of controlBroadcastThread blocks in service_once. Queued
    // feedback, HDR changes, expired ping deadlines and shutdown events are noticed between two
    // such waits, so a larger value would delay them all.
    constexpr std::uint32_t service_timeout_ms = 150;
    constexpr std::uint32_t rumble_marker = 0x00C0FFEE;
    constexpr std::size_t adaptive_trigger_bytes = 23;
    constexpr std::size_t legacy_input_tag_bytes = 16;

    /** Appends little-endian values to a message payload. */
    struct payload_writer_t {
      std::vector<std::uint8_t> bytes;

      // Returns the writer so that calls chain; the order of the calls is the order of the bytes
      // on the wire.
      payload_writer_t &u8(std::uint8_t value) {
        bytes.push_back(value);
        return *this;
      }

      payload_writer_t &u16(std::uint16_t value) {
        byte_order::store_le16(grow(2), value);
        return *this;
      }

      payload_writer_t &u32(std::uint32_t value) {
        byte_order::store_le32(grow(4), value);
        return *this;
      }

    private:
      /** Appends `count` bytes and returns the first of them. */
      std::uint8_t *grow(std::size_t count) {
        // The resize may move the buffer, so the returned pointer holds just until the next
        // append. With 2 bytes present and a count of 4, the vector grows to 6 and the pointer is
        // at offset 2.
        bytes.resize(bytes.size() + count);
        return bytes.data() + bytes.size() - count;
      }
    };

    // A payload of exactly `needed` bytes passes. Handlers call this before they read at fixed
    // offsets and return at once when it yields true; the warning is already logged here.
    bool is_runt(std::span<const std::uint8_t> payload, std::size_t needed) {
      if (payload.size() >= needed) {
        return false;
      }
      BOOST_LOG(warning) << "Control: Runt packet"sv;
      return true;
    }

    std::string hex4(std::uint16_t value) {
      return util::hex(value).substr(6);
    }

    std::string hex2(std::uint8_t value) {
      return util::hex(value).substr(8);
    }

    // Needs a bound session: control.peer is dereferenced by peer_endpoint, so callers check it
    // for null first.
    std::string peer_text(const session_t *session) {
      const auto [port, address] = peer_endpoint(session->control.peer);
      return address + ':' + std::to_string(port);
    }

    /** The feedback message's control message; none for an unknown type (logged). */
    std::optional<std::vector<std::uint8_t>> feedback_message(const platf::gamepad_feedback_msg_t &msg) {
      payload_writer_t payload;
      switch (msg.type) {
        case 0:
          BOOST_LOG(verbose) << "Rumble: "sv << msg.id << " :: "sv << hex4(msg.data.rumble.lowfreq) << " :: "sv << hex4(msg.data.rumble.highfreq);
          // The payload is 4 marker bytes followed by id, lowfreq and highfreq at 2 bytes apiece:
          // 10 bytes, or 14 once make_control_message has put type and length in front.
          payload.u32(rumble_marker).u16(msg.id).u16(msg.data.rumble.lowfreq).u16(msg.data.rumble.highfreq);
          return make_control_message(IDX_OUT_RUMBLE, payload.bytes);
        case 1:
          BOOST_LOG(verbose) << "Rumble triggers: "sv << msg.id << " :: "sv << hex4(msg.data.rumble_triggers.left_trigger) << " :: "sv << hex4(msg.data.rumble_triggers.right_trigger);
          payload.u16(msg.id).u16(msg.data.rumble_triggers.left_trigger).u16(msg.data.rumble_triggers.right_trigger);
          return make_control_message(IDX_OUT_RUMBLE_TRIGGERS, payload.bytes);
        case 2:
          BOOST_LOG(verbose) << "Motion event state: "sv << msg.id << " :: "sv << hex4(msg.data.motion_event_state.report_rate) << " :: "sv << hex2(msg.data.motion_event_state.motion_type);
          payload.u16(msg.id).u16(msg.data.motion_event_state.report_rate).u8(msg.data.motion_event_state.motion_type);
          return make_control_message(IDX_OUT_MOTION_EVENT_STATE, payload.bytes);
        case 3:
          BOOST_LOG(verbose) << "RGB: "sv << msg.id << " :: "sv << hex2(msg.data.rgb_led.r) << hex2(msg.data.rgb_led.g) << hex2(msg.data.rgb_led.b);
          payload.u16(msg.id).u8(msg.data.rgb_led.r).u8(msg.data.rgb_led.g).u8(msg.data.rgb_led.b);
          return make_control_message(IDX_OUT_RGB_LED, payload.bytes);
        case 4:
          // The 2-byte id and 23 trigger bytes, taken from offsets 2 to 24 of msg.data.bytes, make
          // a payload of 25 bytes.
          payload.u16(msg.id);
          // The first two data bytes are a field the client is not sent; the trigger data follows.
          payload.bytes.insert(payload.bytes.end(), msg.data.bytes + 2, msg.data.bytes + 2 + adaptive_trigger_bytes);
          return make_control_message(IDX_OUT_ADAPTIVE_TRIGGERS, payload.bytes);
        default:
          BOOST_LOG(error) << "Unknown gamepad feedback message type"sv;
          return std::nullopt;
      }
    }

    // The envelope handler is the one that captures the server: handlers receive a session and a
    // payload, but an opened envelope has to be handed back to the server's dispatch.
    void register_handlers(control_server_t *server) {
      server->register_handler(IDX_PERIODIC_PING, on_periodic_ping);
      server->register_handler(IDX_START_A, on_start_a);
      server->register_handler(IDX_START_B, on_start_b);
      server->register_handler(IDX_LOSS_STATS, on_loss_stats);
      server->register_handler(IDX_REQUEST_IDR_FRAME, on_request_idr_frame);
      server->register_handler(IDX_INVALIDATE_REF_FRAMES, on_invalidate_ref_frames);
      server->register_handler(IDX_INPUT_DATA, on_input_data);
      server->register_handler(IDX_ENCRYPTED, on_encrypted(server));
    }

    // Drains both queues in one go, gamepad feedback before HDR state. The results of the senders
    // are ignored, and an item is already popped when it is sent, so one that fails is logged and
    // lost, not retried.
    void forward_session_state(session_t *session) {
      while (session->control.peer && session->control.feedback_queue->ready()) {
        auto feedback = session->control.feedback_queue->pop();
        if (feedback) {
          send_gamepad_feedback(session, *feedback);
        }
      }
      while (session->control.peer && session->control.hdr_queue->ready()) {
        auto hdr_info = session->control.hdr_queue->pop();
        if (hdr_info) {
          send_hdr_state(session, *hdr_info);
        }
      }
    }

    // Before a peer is bound there is no real endpoint to show, so the log names the address the
    // session is expected to connect from.
    std::string session_address_text(const session_t *session) {
      if (session->control.peer) {
        return peer_endpoint(session->control.peer).second;
      }
      return session->control.expected_peer_address;
    }

    // Caller holds session_mutex. Taking peer_mutex inside it sets the lock order session_mutex,
    // then peer_mutex, which bind_peer follows as well.
    void remove_session(control_server_t *server, std::vector<session_t *>::iterator position) {
      // Read before the erase, which invalidates the iterator.
      auto *session = *position;
      server->sessions.erase(position);
      if (auto *peer = session->control.peer) {
        {
          // The map entry goes before the disconnect. ENet reuses its peer slots, so a stale entry
          // would make bind_peer hand a later client in the same slot to this removed session.
          std::lock_guard lock {server->peer_mutex};
          server->peer_sessions.erase(peer);
        }
        // Tells the client at once and resets the peer. ENet raises no disconnect event for this
        // call, so service_once will not see the peer leave.
        enet_peer_disconnect_now(peer, 0);
      }
      // Comes last, when the session is out of both the list and the peer map; the control thread
      // does not touch it after this.
      session::raise_control_end(*session);
    }

    /** One pass over the sessions; true when a session still waits for its control connection. */
    bool visit_sessions(control_server_t *server, const safe::event_post_t<bool> &shutdown_event, const safe::event_post_t<bool> &broadcast_shutdown) {
      std::lock_guard lock {server->session_mutex};
      // One clock reading serves the whole pass, so all sessions are measured against the same
      // moment.
      const auto now = host_clock::now();
      // A session on its way into the list waits for its client as well.
      bool awaiting_peer = sessions_joining.load() > 0;
      for (auto position = server->sessions.begin(); position != server->sessions.end();) {
        // Checked before every session so that, on shutdown, the remaining ones stay in the list
        // for terminate_sessions. remove_session would disconnect them without the termination
        // code.
        if (shutdown_event->ready() || broadcast_shutdown->ready()) {
          break;
        }
        auto *session = *position;
        // The deadline is pushed forward by service_once on each event from the bound peer. The
        // state is looked at after this check, so a session that just timed out can be removed in
        // the same pass.
        if (session->ping_deadline < now) {
          BOOST_LOG(info) << session_address_text(session) << ": Ping Timeout"sv;
          session->stop();
        }
        if (session->state() == session::state_e::STOPPING) {
          remove_session(server, position);
          continue;
        }
        // A session without a peer keeps the control thread alive even if no process runs yet; one
        // with a peer gets its queued messages.
        if (!session->control.peer) {
          awaiting_peer = true;
        } else {
          forward_session_state(session);
        }
        ++position;
      }
      return awaiting_peer;
    }

    void terminate_sessions(control_server_t *server) {
      std::lock_guard lock {server->session_mutex};
      // Set under session_mutex, so code holding that mutex sees the flag and the session list
      // either before or after the whole termination, not halfway.
      server->ended = true;
      std::array<std::uint8_t, 4> code {};
      // The code is big-endian, unlike the type and length that make_control_message writes in
      // front of it. The message is built once and sealed separately for each session, since
      // sequence number and cipher belong to the session.
      byte_order::store_be32(code.data(), termination_code);
      const auto message = make_control_message(IDX_OUT_TERMINATION, code);
      for (auto *session : server->sessions) {
        // A failed send is just logged: the session still gets its shutdown event and its control
        // end below. Sessions without a peer skip the send.
        if (session->control.peer && send_control_message(session, message) != 0) {
          const auto [port, address] = peer_endpoint(session->control.peer);
          BOOST_LOG(warning) << "Couldn't send termination code to ["sv << address << ':' << port << ']';
        }
        session->shutdown_event->set(true);
        // No further pass over the list follows, so remove_session will not raise this for the
        // sessions still in it.
        session::raise_control_end(*session);
      }
      // Sending only queues packets in ENet. The loop that serviced the host has ended, so without
      // this flush the termination messages might stay unsent.
      enet_host_flush(server->host.get());
    }
  }  // namespace

  // Nothing to do but log: service_once has already extended the ping deadline before dispatching,
  // as it does for any event of a bound peer.
  void on_periodic_ping(session_t *, std::span<const std::uint8_t>) {
    BOOST_LOG(verbose) << "type [IDX_PERIODIC_PING]"sv;
  }

  void on_start_a(session_t *, std::span<const std::uint8_t>) {
    BOOST_LOG(debug) << "type [IDX_START_A]"sv;
  }

  void on_start_b(session_t *, std::span<const std::uint8_t>) {
    BOOST_LOG(debug) << "type [IDX_START_B]"sv;
  }

  void on_loss_stats(session_t *, std::span<const std::uint8_t> payload) {
    // The last field read is 4 bytes at offset 12, which ends at byte 16. Bytes 8 to 11 are not
    // logged.
    if (is_runt(payload, 16)) {
      return;
    }
    BOOST_LOG(verbose) << "type [IDX_LOSS_STATS]\n"sv
                       << "---begin stats---\n"sv
                       << "loss count since last report ["sv << static_cast<std::int32_t>(byte_order::load_le32(payload.data())) << "]\n"sv
                       << "time in milli since last report ["sv << static_cast<std::int32_t>(byte_order::load_le32(payload.data() + 4)) << "]\n"sv
                       << "last good frame ["sv << static_cast<std::int32_t>(byte_order::load_le32(payload.data() + 12)) << "]\n"sv
                       << "---end stats---"sv;
  }

  void on_request_idr_frame(session_t *session, std::span<const std::uint8_t>) {
    BOOST_LOG(debug) << "type [IDX_REQUEST_IDR_FRAME]"sv;
    session->video.idr_events->set(true);
  }

  void on_invalidate_ref_frames(session_t *session, std::span<const std::uint8_t> payload) {
    // Two 64-bit little-endian frame numbers, at offsets 0 and 8, take exactly 16 bytes; anything
    // after them is ignored.
    if (is_runt(payload, 16)) {
      return;
    }
    const auto first = static_cast<std::int64_t>(byte_order::load_le64(payload.data()));
    const auto last = static_cast<std::int64_t>(byte_order::load_le64(payload.data() + 8));
    BOOST_LOG(debug) << "type [IDX_INVALIDATE_REF_FRAMES]\n"sv
                     << "firstFrame ["sv << first << "]\n"sv
                     << "lastFrame ["sv << last << ']';
    session->video.invalidate_ref_frames_events->set(first, last);
  }

  // Handles input that arrives outside an envelope: a big-endian length, then that many bytes of
  // tag and ciphertext. Input inside an envelope bypasses this handler, because open_envelope has
  // decrypted it already.
  void on_input_data(session_t *session, std::span<const std::uint8_t> payload) {
    BOOST_LOG(debug) << "type [IDX_INPUT_DATA]"sv;
    if (is_runt(payload, 4)) {
      return;
    }
    // Widened to 64 bits so that adding 4 cannot wrap. In 32 bits a length of 0xFFFFFFFF would
    // give 3 and pass the size check below.
    const std::uint64_t length = byte_order::load_be32(payload.data());
    if (length < legacy_input_tag_bytes || 4 + length > payload.size()) {
      BOOST_LOG(warning) << "Control: Runt packet"sv;
      return;
    }
    auto &control = session->control;
    const auto tagged_ciphertext = payload.subspan(4, static_cast<std::size_t>(length));
    std::vector<std::uint8_t> plaintext;
    const std::string_view tagged_text {reinterpret_cast<const char *>(tagged_ciphertext.data()), tagged_ciphertext.size()};
    // Uses the IV left by the previous input message; the IV is replaced after this call. A
    // message that fails verification stops the session and leaves the IV as it was.
    if (control.legacy_input_cipher.decrypt(tagged_text, plaintext, control.legacy_input_enc_iv) != 0) {
      BOOST_LOG(error) << "Failed to verify tag"sv;
      session->stop();
      return;
    }
    // Chains the IV: the last 16 bytes of this payload become the IV of the next message. Length
    // 48 in a 52-byte payload copies bytes 36 to 51. With a 16-byte IV the length must reach 32,
    // so a message with less than 16 bytes beyond its tag leaves the IV unchanged, and the second
    // test keeps the copy inside the IV buffer.
    if (length >= legacy_input_tag_bytes + control.legacy_input_enc_iv.size() && control.legacy_input_enc_iv.size() >= 16) {
      std::copy(payload.end() - 16, payload.end(), control.legacy_input_enc_iv.begin());
    }
    input::passthrough(session->input, std::move(plaintext));
  }

  // Returns -1 without a peer, for an unknown feedback type or when sending fails; 0 means ENet
  // has queued the message, not that the client has it.
  int send_gamepad_feedback(session_t *session, const platf::gamepad_feedback_msg_t &msg) {
    if (!session->control.peer) {
      BOOST_LOG(warning) << "Couldn't send gamepad feedback data, still waiting for PING from Moonlight"sv;
      return -1;
    }
    auto message = feedback_message(msg);
    if (!message) {
      return -1;
    }
    if (send_control_message(session, *message) != 0) {
      BOOST_LOG(warning) << "Couldn't send gamepad feedback to ["sv << peer_text(session) << ']';
      return -1;
    }
    return 0;
  }

  int send_hdr_state(session_t *session, const video::hdr_info_raw_t &hdr_info) {
    if (!session->control.peer) {
      BOOST_LOG(warning) << "Couldn't send HDR mode, still waiting for PING from Moonlight"sv;
      return -1;
    }
    const auto &metadata = hdr_info.metadata;
    payload_writer_t payload;
    payload.u8(hdr_info.enabled ? 1 : 0);
    // Order matters here: the client reads fields by position, one flag byte first, then 16-bit
    // values with x before y for each primary and for the white point.
    for (const auto &primary : metadata.display_primaries) {
      payload.u16(primary.x).u16(primary.y);
    }
    payload.u16(metadata.white_point.x).u16(metadata.white_point.y);
    payload.u16(metadata.max_display_luminance).u16(metadata.min_display_luminance);
    payload.u16(metadata.max_content_light_level).u16(metadata.max_frame_average_light_level).u16(metadata.max_full_frame_luminance);
    if (send_control_message(session, make_control_message(IDX_OUT_HDR_MODE, payload.bytes)) != 0) {
      BOOST_LOG(warning) << "Couldn't send HDR mode to ["sv << peer_text(session) << ']';
      return -1;
    }
    BOOST_LOG(debug) << "Sent HDR mode: "sv << (hdr_info.enabled ? 1 : 0);
    return 0;
  }

  void controlBroadcastThread(control_server_t *server) {
    // Must precede the first service_once, or early messages would be dispatched as unknown types.
    register_handlers(server);
    platf::set_thread_name("stream::controlBroadcast");
    platf::set_thread_priority(platf::thread_level_e::critical);
    auto shutdown_event = mail::hub->event<bool>("shutdown");
    auto broadcast_shutdown = mail::hub->event<bool>("broadcast_shutdown");

    while (!shutdown_event->ready() && !broadcast_shutdown->ready()) {
      // Releases session_mutex before service_once runs, which takes it again for connection
      // requests and for binding peers.
      const bool awaiting_peer = visit_sessions(server, shutdown_event, broadcast_shutdown);
      // Both conditions are needed: a client may still be connecting before a process runs. Once
      // none runs and none is awaited, the thread ends even if clients are connected, and they
      // receive the termination code.
      if (proc::launcher.running() == 0 && !awaiting_peer) {
        BOOST_LOG(info) << "Process terminated"sv;
        break;
      }
      server->service_once(service_timeout_ms);
    }
    // Runs however the loop ended, so connected clients are told and session waiters are released
    // on shutdown as well as on process exit.
    terminate_sessions(server);
  }
}  // namespace stream
