/**
 * @file src/stream/control_stream.h
 * @brief The control stream: the server that binds ENet peers to waiting
 *        sessions, frames, dispatches and seals messages, the control
 *        thread and the messages it handles and sends.
 *
 * Only the control thread touches the ENet host, the handlers and a
 * session's control ciphers, IVs and sequence.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <enet/enet.h>

#include "src/core/rate_limited_log.h"
#include "src/net/network.h"
#include "src/platform/input.h"
#include "src/video/video.h"
#include "src/video/video_packet.h"

namespace stream {
  class session_t;

  /** Message types of the control stream. */
  inline constexpr std::uint16_t IDX_ENCRYPTED = 0x0001;
  inline constexpr std::uint16_t IDX_PERIODIC_PING = 0x0200;
  inline constexpr std::uint16_t IDX_LOSS_STATS = 0x0201;
  inline constexpr std::uint16_t IDX_INPUT_DATA = 0x0206;
  inline constexpr std::uint16_t IDX_INVALIDATE_REF_FRAMES = 0x0301;
  inline constexpr std::uint16_t IDX_REQUEST_IDR_FRAME = 0x0302;
  inline constexpr std::uint16_t IDX_START_A = 0x0305;
  inline constexpr std::uint16_t IDX_START_B = 0x0307;
  inline constexpr std::uint16_t IDX_OUT_RUMBLE = 0x010B;
  inline constexpr std::uint16_t IDX_OUT_HDR_MODE = 0x010E;
  inline constexpr std::uint16_t IDX_OUT_TERMINATION = 0x0109;
  inline constexpr std::uint16_t IDX_OUT_RUMBLE_TRIGGERS = 0x5500;
  inline constexpr std::uint16_t IDX_OUT_MOTION_EVENT_STATE = 0x5501;
  inline constexpr std::uint16_t IDX_OUT_RGB_LED = 0x5502;
  inline constexpr std::uint16_t IDX_OUT_ADAPTIVE_TRIGGERS = 0x5503;

  /** "x-nv-general.useReliableUdp" of a client whose control stream is enveloped. */
  inline constexpr int ENCRYPTED_CONTROL = 13;
  /** "x-ml-general.featureFlags": the client names its control connection by connect data. */
  inline constexpr int CLIENT_FF_CONNECT_DATA = 0x02;
  /** The channels a client's control connection asks for. */
  inline constexpr std::size_t control_channel_count = 0x30;

  /** Envelope header: type, length, sequence number; then the 16-byte tag. */
  inline constexpr std::size_t envelope_header_bytes = 8;
  inline constexpr std::size_t envelope_tag_bytes = 16;

  /** The termination code, sent big-endian. */
  inline constexpr std::uint32_t termination_code = 0x80030023;

  /** A message handler: the session and the payload after the type (or after the inner header). */
  using control_handler_t = std::function<void(session_t *session, std::span<const std::uint8_t> payload)>;

  /** The envelope IV for a sequence number: 12 bytes with `ENC_FLAG_CONTROL`, else 16. */
  void build_control_iv(std::vector<std::uint8_t> &iv, std::uint32_t seq, bool twelve_byte_iv, bool host_to_client);

  /** Upper-case hex of the bytes, last byte first. */
  std::string reversed_hex(std::span<const std::uint8_t> bytes);

  class control_server_t {
  public:
    control_server_t();

    /** Adds the handler of a type; a type that has one keeps it. */
    void register_handler(std::uint16_t type, control_handler_t handler);

    /** Waits up to `timeout_ms` for one ENet event and handles it. Control thread only. */
    void service_once(std::uint32_t timeout_ms);

    /** The session bound to the peer, binding a waiting session first; null when none matches. */
    session_t *bind_peer(ENetPeer *peer, std::uint32_t connect_data);

    /** Runs the handler of a message; `reinjected` for messages taken out of an envelope. */
    void dispatch(std::uint16_t type, session_t *session, std::span<const std::uint8_t> payload, bool reinjected);

    std::unordered_map<std::uint16_t, control_handler_t> handlers;

    /** Sessions served, in start order; guarded by `session_mutex` (taken before `peer_mutex`). */
    std::vector<session_t *> sessions;
    std::mutex session_mutex;

    /** Set under `session_mutex` by the control thread as it ends: no session enters the list after. */
    bool ended = false;

    std::map<ENetPeer *, session_t *> peer_sessions;
    std::mutex peer_mutex;

    /**
     * Whether a session waits for a peer that connects from this address
     * with this connect data: only such connection requests reach ENet, so
     * requests from elsewhere take none of the host's peers.
     */
    bool expects_connection(const std::string &address, std::uint32_t connect_data);

    ENetAddress address {};
    net::host_t host;

    /** Anyone may complete handshakes at any rate. */
    logging::rate_limited_log_t rejected_peer_log;
  };

  /**
   * Session starts that took the broadcast context and are not yet in its
   * control server's list (raised before the reference, lowered under
   * `session_mutex` with the entry). The control thread counts them as
   * sessions waiting for their client, so it does not end before they join.
   */
  extern std::atomic<int> sessions_joining;

  /** The "[address:port]" text of an ENet peer's remote end. */
  std::pair<std::uint16_t, std::string> peer_endpoint(const ENetPeer *peer);

  /**
   * @brief What to send for a complete host-to-client message: the message
   *        itself on an unenveloped stream, else the envelope built in
   *        `buffer` (resized as needed). Empty when encryption fails.
   */
  std::span<const std::uint8_t> seal_control_message(session_t *session, std::span<const std::uint8_t> message, std::vector<std::uint8_t> &buffer);

  /** Seals and sends a message to the session's control peer reliably on channel 0; 0, or -1 when ENet refused it. */
  int send_control_message(session_t *session, std::span<const std::uint8_t> message);

  /** The plain host-to-client message of a type: type, payload length, payload. */
  std::vector<std::uint8_t> make_control_message(std::uint16_t type, std::span<const std::uint8_t> payload);

  /** The handler of `IDX_ENCRYPTED` for `server`. */
  control_handler_t on_encrypted(control_server_t *server);

  void on_periodic_ping(session_t *session, std::span<const std::uint8_t> payload);
  void on_start_a(session_t *session, std::span<const std::uint8_t> payload);
  void on_start_b(session_t *session, std::span<const std::uint8_t> payload);
  void on_loss_stats(session_t *session, std::span<const std::uint8_t> payload);
  void on_request_idr_frame(session_t *session, std::span<const std::uint8_t> payload);
  void on_invalidate_ref_frames(session_t *session, std::span<const std::uint8_t> payload);
  void on_input_data(session_t *session, std::span<const std::uint8_t> payload);

  /** 0 sent, -1 not sent (no peer, unknown type, ENet refused it). Control thread only. */
  int send_gamepad_feedback(session_t *session, const platf::gamepad_feedback_msg_t &msg);

  /** 0 sent, -1 not sent. Control thread only. */
  int send_hdr_state(session_t *session, const video::hdr_info_raw_t &hdr_info);

  /** The control thread "stream::controlBroadcast". */
  void controlBroadcastThread(control_server_t *server);
}  // namespace stream
