/**
 * @file src/stream/control_stream.cpp
 * @brief The control stream transport: peer binding, framing, dispatch and
 *        the encrypted envelope.
 */
#include "src/stream/control_stream.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "src/config/config.h"
#include "src/core/byte_order.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/input/input.h"
#include "src/platform/common.h"
#include "src/stream/rtsp.h"
#include "src/stream/session.h"

namespace stream {
  // Counts sessions on their way into the list. visit_sessions treats a value above zero as a
  // client still awaited, which keeps the control thread from ending before such a session is
  // listed.
  std::atomic<int> sessions_joining {0};

  namespace {
    using namespace std::literals;

    /** IV bytes 10 and 11 of 12-byte envelope IVs, by direction. */
    constexpr std::uint8_t iv_client_to_host = 0x43;
    // Differs from the client's byte so that both directions, which share one cipher object and
    // may use equal sequence numbers, do not build the same 12-byte IV.
    constexpr std::uint8_t iv_host_to_client = 0x48;
    constexpr std::uint8_t iv_marker = 0x43;

    /** Bytes of the envelope after its length field that come before the ciphertext: sequence and tag. */
    constexpr std::size_t envelope_seq_and_tag_bytes = 4 + envelope_tag_bytes;

    /** The address text and port of an ENet address (IPv4, as ENet keeps it). */
    std::pair<std::uint16_t, std::string> endpoint_of(const ENetAddress &address) {
      // An IPv4 socket address record: family 2, port big-endian, then the address as ENet keeps it.
      alignas(8) std::array<std::uint8_t, 16> record {};
      const std::uint16_t family_ipv4 = 2;
      std::memcpy(record.data(), &family_ipv4, sizeof(family_ipv4));
      // ENet keeps the port in host order but the address in network order, so just the port is
      // converted: 0x1234 becomes the bytes 0x12 0x34. The address is copied as it is.
      byte_order::store_be16(record.data() + 2, address.port);
      std::memcpy(record.data() + 4, &address.host, sizeof(address.host));
      return platf::sockaddr_to_endpoint(reinterpret_cast<const sockaddr *>(record.data()));
    }

    // A view of the same bytes, without a copy; it must not outlive them.
    std::string_view as_text(std::span<const std::uint8_t> bytes) {
      return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
    }

    // Keeps leading zeros, so 0x020B gives "020B".
    std::string four_hex_digits(std::uint16_t value) {
      static constexpr char digits[] = "0123456789ABCDEF";
      return {digits[(value >> 12) & 0xF], digits[(value >> 8) & 0xF], digits[(value >> 4) & 0xF], digits[value & 0xF]};
    }

    /** How a peer named the session it was bound to. */
    enum class named_by_e {
      nothing,
      connect_data,
      address,
    };

    /**
     * The first unbound session that the peer names: by connect data first
     * (any session, whatever address the peer comes from), then by address,
     * which stays open to clients that present no connect data.
     */
    std::pair<session_t *, named_by_e> waiting_session(const std::vector<session_t *> &sessions, std::uint32_t connect_data, const std::string &peer_address) {
      // A whole pass for connect data runs before any address is compared, so list order cannot
      // let an address match win. If A expects the peer's address and B, later in the list, has
      // its connect data 7, the peer gets B.
      for (auto *session : sessions) {
        // Zero stands for no connect data; without this test a peer sending 0 would match a
        // session whose own value is 0.
        if (!session->control.peer && connect_data != 0 && session->control.connect_data == connect_data) {
          return {session, named_by_e::connect_data};
        }
      }
      for (auto *session : sessions) {
        if (!session->control.peer && session->control.expected_peer_address == peer_address) {
          return {session, named_by_e::address};
        }
      }
      return {nullptr, named_by_e::nothing};
    }

    // Adds the log line to the search. expects_connection calls waiting_session directly, so a
    // mere connection request does not log a session as initialized.
    session_t *find_waiting_session(const std::vector<session_t *> &sessions, std::uint32_t connect_data, const std::string &peer_address) {
      const auto [session, named_by] = waiting_session(sessions, connect_data, peer_address);
      if (named_by == named_by_e::connect_data) {
        BOOST_LOG(debug) << "Initialized new control stream session by connect data match [v2]"sv;
      } else if (named_by == named_by_e::address) {
        BOOST_LOG(debug) << "Initialized new control stream session by IP address match [v1]"sv;
      }
      return session;
    }

    /** The control server whose host the calling thread services; the intercept hook has no other way to it. */
    thread_local control_server_t *serviced_server = nullptr;

    /**
     * ENet's intercept hook: drops every datagram of a peer not yet known
     * to the host unless it asks for a connection that a waiting session
     * expects. Datagrams of known peers go on to ENet.
     */
    int ENET_CALLBACK admit_expected_connections(ENetHost *host, ENetEvent *) {
      // The low 12 bits of ENet's header hold the peer id and the high bits hold flags. A header
      // of 0x8FFF thus has the id 0xFFF, meaning no id assigned yet, plus the sent-time flag.
      constexpr std::uint16_t peer_id_mask = 0x0FFF;
      const std::span<const std::uint8_t> datagram {host->receivedData, host->receivedDataLength};
      if (datagram.size() < 2) {
        // In an intercept hook 0 lets ENet process the datagram, while 1 marks it as handled,
        // which here means dropped.
        return 0;
      }
      const auto header = byte_order::load_be16(datagram.data());
      if ((header & peer_id_mask) != ENET_PROTOCOL_MAXIMUM_PEER_ID) {
        return 0;
      }
      // The optional sent time takes 2 bytes after the 2-byte header, so with header 0x8FFF the
      // first command starts at offset 4, otherwise at 2.
      const std::size_t command_at = header & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME ? 4 : 2;
      // The size test comes before the command byte is read and also covers the connect data read
      // below. Compressed datagrams are refused since their command cannot be read here.
      const bool is_connect = !(header & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) && datagram.size() >= command_at + sizeof(ENetProtocolConnect) &&
                              (datagram[command_at] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT;
      if (!is_connect || serviced_server == nullptr) {
        return 1;
      }
      // Read big-endian, as ENet does, so the value equals the event.data that bind_peer later
      // gets for the same connection.
      const auto connect_data = byte_order::load_be32(datagram.data() + command_at + offsetof(ENetProtocolConnect, data));
      // Nothing may unwind through ENet's C frames: a request that cannot be checked is dropped.
      try {
        // Takes session_mutex on the thread that is inside enet_host_service, so service_once must
        // not be called with that mutex held.
        return serviced_server->expects_connection(endpoint_of(host->receivedAddress).second, connect_data) ? 0 : 1;
      } catch (const std::exception &e) {
        BOOST_LOG(error) << "Control: connection request not checked: "sv << e.what();
        return 1;
      }
    }

    void open_envelope(control_server_t *server, session_t *session, std::span<const std::uint8_t> payload) {
      BOOST_LOG(verbose) << "type [IDX_ENCRYPTED]"sv;
      if (payload.size() < 2) {
        BOOST_LOG(warning) << "Control: Runt packet"sv;
        return;
      }
      const std::size_t length = byte_order::load_le16(payload.data());
      // The length counts sequence, tag and ciphertext but not its own 2 bytes. The extra 4
      // guarantee an inner type and length, which are read after decryption.
      if (length < envelope_seq_and_tag_bytes + 4 || length + 2 > payload.size()) {
        BOOST_LOG(warning) << "Control: Runt packet"sv;
        return;
      }
      const auto seq = byte_order::load_le32(payload.data() + 2);
      // Starts after the 2-byte length and 4-byte sequence. Taking 4 off the length leaves tag and
      // ciphertext, ending at offset length + 2, the bound checked above.
      const auto tagged_ciphertext = payload.subspan(6, length - 4);

      auto &control = session->control;
      // The IV is rebuilt from the sequence number in the envelope, so it has to be ready before
      // decrypt.
      build_control_iv(control.incoming_iv, seq, session->config.encryptionEnabled & ENC_FLAG_CONTROL, false);
      std::vector<std::uint8_t> plaintext;
      if (control.cipher.decrypt(as_text(tagged_ciphertext), plaintext, control.incoming_iv) != 0) {
        BOOST_LOG(error) << "Failed to verify tag"sv;
        session->stop();
        return;
      }
      const auto inner_type = byte_order::load_le16(plaintext.data());
      // An envelope within an envelope would come back here through dispatch, so nesting ends the
      // session instead.
      if (inner_type == IDX_ENCRYPTED) {
        BOOST_LOG(error) << "Bad packet type [IDX_ENCRYPTED] found"sv;
        session->stop();
        return;
      }
      if (inner_type == IDX_INPUT_DATA) {
        // Already decrypted, so it goes straight to the input code; on_input_data would expect a
        // second, legacy encryption. The 4 bytes skipped are the inner type and length.
        input::passthrough(session->input, input::packet_t(plaintext.begin() + 4, plaintext.end()));
        return;
      }
      // Passing true marks the message as coming out of an envelope; otherwise dispatch would drop
      // it on an encrypted stream.
      server->dispatch(inner_type, session, std::span<const std::uint8_t> {plaintext}.subspan(4), true);
    }
  }  // namespace

  // Fills iv in place. The 12-byte form has the little-endian sequence in bytes 0 to 3, zeros in 4
  // to 9, then direction and marker: sequence 0x102 from the host gives 02 01 00 00, six zeros, 48
  // 43. The 16-byte form depends on neither direction nor marker.
  void build_control_iv(std::vector<std::uint8_t> &iv, std::uint32_t seq, bool twelve_byte_iv, bool host_to_client) {
    if (!twelve_byte_iv) {
      iv.assign(16, 0);
      iv[0] = static_cast<std::uint8_t>(seq);
      return;
    }
    iv.assign(12, 0);
    byte_order::store_le32(iv.data(), seq);
    iv[10] = host_to_client ? iv_host_to_client : iv_client_to_host;
    iv[11] = iv_marker;
  }

  std::string reversed_hex(std::span<const std::uint8_t> bytes) {
    return util::bytes_to_hex(as_text(bytes), false);
  }

  std::pair<std::uint16_t, std::string> peer_endpoint(const ENetPeer *peer) {
    return endpoint_of(peer->address);
  }

  control_server_t::control_server_t():
      rejected_peer_log {warning, "Rejected connection from [", logging::repeated_failure_log_interval, host_clock::now} {
  }

  // Tells whether a session is waiting at this moment and reserves nothing. bind_peer searches
  // again once the connection event arrives, as the list may have changed by then.
  bool control_server_t::expects_connection(const std::string &peer_address, std::uint32_t connect_data) {
    std::lock_guard lock {session_mutex};
    return waiting_session(sessions, connect_data, peer_address).first != nullptr;
  }

  void control_server_t::register_handler(std::uint16_t type, control_handler_t handler) {
    handlers.emplace(type, std::move(handler));
  }

  // Waits up to timeout_ms and handles at most one event. A timeout and an ENet error both just
  // return, so the caller's loop goes on.
  void control_server_t::service_once(std::uint32_t timeout_ms) {
    ENetEvent event;
    host->intercept = admit_expected_connections;
    // Set just around the call, since ENet runs the intercept hook on this thread while servicing
    // the host.
    serviced_server = this;
    const auto serviced = enet_host_service(host.get(), &event, timeout_ms);
    serviced_server = nullptr;
    if (serviced <= 0) {
      return;
    }
    // Runs for every event type: a known peer gets its session back, and a new one is bound here.
    auto *session = bind_peer(event.peer, event.data);
    if (!session) {
      rejected_peer_log.occurred(peer_endpoint(event.peer).second + "]: it's not properly set up");
      enet_peer_disconnect_now(event.peer, 0);
      // A received packet belongs to the receiver of the event, so it has to be freed on this
      // early exit too.
      if (event.packet) {
        enet_packet_destroy(event.packet);
      }
      return;
    }
    // Any event of a bound peer counts as a sign of life, not just the periodic ping.
    session->ping_deadline = host_clock::now() + config::stream.ping_timeout;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        BOOST_LOG(info) << "CLIENT CONNECTED"sv;
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        {
          std::span<const std::uint8_t> packet {event.packet->data, event.packet->dataLength};
          if (packet.size() < 2) {
            BOOST_LOG(warning) << "Control: Runt packet"sv;
          } else {
            // Strips the 2-byte type alone, whereas open_envelope strips type and length from an
            // inner message.
            dispatch(byte_order::load_le16(packet.data()), session, packet.subspan(2), false);
          }
          // The payload seen by the handlers points into this packet, so a handler must copy
          // whatever it keeps.
          enet_packet_destroy(event.packet);
          break;
        }
      case ENET_EVENT_TYPE_DISCONNECT:
        BOOST_LOG(info) << "CLIENT DISCONNECTED"sv;
        // A session that is already stopping is not stopped again when its peer leaves.
        if (session->state() == session::state_e::RUNNING) {
          session->stop();
        }
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }

  session_t *control_server_t::bind_peer(ENetPeer *peer, std::uint32_t connect_data) {
    {
      // Released before session_mutex is taken below. remove_session takes peer_mutex while
      // holding session_mutex, so the reverse nesting here could deadlock.
      std::lock_guard lock {peer_mutex};
      if (auto found = peer_sessions.find(peer); found != peer_sessions.end()) {
        return found->second;
      }
    }
    const auto [port, address] = peer_endpoint(peer);

    std::lock_guard lock {session_mutex};
    auto *session = find_waiting_session(sessions, connect_data, address);
    if (!session) {
      return nullptr;
    }
    rtsp_stream::drop_launch_session(session->launch_session_id);
    // Marks the session as bound; waiting_session skips it from now on, so a second peer cannot
    // claim it.
    session->control.peer = peer;
    BOOST_LOG(debug) << "Control local address ["sv << session->local_address.to_string() << ']';
    BOOST_LOG(debug) << "Control peer address ["sv << address << ':' << port << ']';
    std::lock_guard peer_lock {peer_mutex};
    peer_sessions.emplace(peer, session);
    return session;
  }

  void control_server_t::dispatch(std::uint16_t type, session_t *session, std::span<const std::uint8_t> payload, bool reinjected) {
    // On an encrypted stream a bare message must be an envelope; anything else is dropped unless
    // open_envelope passed it in.
    if (session->config.useReliableUdp == ENCRYPTED_CONTROL && !reinjected && type != IDX_ENCRYPTED) {
      BOOST_LOG(error) << "Dropping unencrypted message on encrypted control stream: "sv << four_hex_digits(type);
      return;
    }
    if (auto found = handlers.find(type); found != handlers.end()) {
      found->second(session, payload);
      return;
    }
    BOOST_LOG(debug) << "type [Unknown] { "sv << four_hex_digits(type) << " }\n"sv
                     << "---data---\n"sv << logging::client_text_in_brackets(reversed_hex(payload)) << "\n---end data---"sv;
  }

  control_handler_t on_encrypted(control_server_t *server) {
    return [server](session_t *session, std::span<const std::uint8_t> payload) {
      open_envelope(server, session, payload);
    };
  }

  // The result views either `message` itself or `buffer`, so both must outlive it. An empty result
  // means encryption failed.
  std::span<const std::uint8_t> seal_control_message(session_t *session, std::span<const std::uint8_t> message, std::vector<std::uint8_t> &buffer) {
    if (session->config.useReliableUdp != ENCRYPTED_CONTROL) {
      return message;
    }
    auto &control = session->control;
    // Advances even if encryption then fails, so a failed attempt does not leave its number to the
    // next message.
    const auto seq = control.seq++;
    build_control_iv(control.outgoing_iv, seq, session->config.encryptionEnabled & ENC_FLAG_CONTROL, true);
    buffer.resize(envelope_header_bytes + envelope_tag_bytes + message.size());
    const int ciphertext_bytes = control.cipher.encrypt(as_text(message), buffer.data() + envelope_header_bytes, control.outgoing_iv);
    if (ciphertext_bytes < 0) {
      BOOST_LOG(error) << "Couldn't encrypt control data"sv;
      return {};
    }
    byte_order::store_le16(buffer.data(), IDX_ENCRYPTED);
    // Counts what follows the length field, as open_envelope does: 8 ciphertext bytes give 8 + 4 +
    // envelope_tag_bytes.
    byte_order::store_le16(buffer.data() + 2, static_cast<std::uint16_t>(ciphertext_bytes + envelope_seq_and_tag_bytes));
    byte_order::store_le32(buffer.data() + 4, seq);
    return {buffer.data(), static_cast<std::size_t>(ciphertext_bytes) + envelope_header_bytes + envelope_tag_bytes};
  }

  std::vector<std::uint8_t> make_control_message(std::uint16_t type, std::span<const std::uint8_t> payload) {
    // Type and length take 2 bytes each, so a 4-byte payload gives an 8-byte message whose length
    // field is 4. The field has 16 bits, which limits a payload to 65535 bytes.
    std::vector<std::uint8_t> message(4 + payload.size());
    byte_order::store_le16(message.data(), type);
    byte_order::store_le16(message.data() + 2, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), message.begin() + 4);
    return message;
  }

  // Needs a bound peer. Success means that ENet has queued the packet; it leaves with the next
  // servicing or flush of the host.
  int send_control_message(session_t *session, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> buffer;
    const auto sealed = seal_control_message(session, message, buffer);
    if (sealed.empty()) {
      return -1;
    }
    // ENet copies the bytes with these flags, so the local buffer may go when the function
    // returns.
    auto *packet = enet_packet_create(sealed.data(), sealed.size(), ENET_PACKET_FLAG_RELIABLE);
    if (!packet) {
      return -1;
    }
    if (enet_peer_send(session->control.peer, 0, packet) != 0) {
      // ENet takes the packet over only when the send succeeds; after a failure it still belongs
      // to this function.
      enet_packet_destroy(packet);
      return -1;
    }
    return 0;
  }
}  // namespace stream
