/**
 * @file fuzz/control_message_fuzz.cpp
 * @brief The control stream's message readers and the ping reader.
 *
 * The input's first byte picks how the session speaks (plain, enveloped
 * with the 16-byte IV, enveloped with the 12-byte IV); the rest is one
 * control packet as the client sends it (type, then payload), dispatched
 * to the handlers the control thread registers, and also one datagram as
 * the video socket receives it. Checked: a datagram taken as a [v2] ping
 * holds the ping payload; one taken as [v1] is exactly "PING"; a routed
 * datagram has a length a ping can have.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz/fuzz_support.h"
#include "src/input/input.h"
#include "src/stream/broadcast.h"
#include "src/stream/control_stream.h"
#include "src/stream/session.h"

namespace {
  const std::string key = "0123456789abcdef";
  const std::string ping_payload = "A1B2C3D4E5F60718";

  std::shared_ptr<stream::session_t> make_session(int reliable_udp, int encryption) {
    auto launch = std::make_shared<rtsp_stream::launch_session_t>();
    launch->aes_key.assign(key.begin(), key.end());
    launch->aes_iv.assign(16, 0);
    launch->ping_payload = ping_payload;
    launch->connect_data = 1;
    stream::config_t config {};
    config.useReliableUdp = reliable_udp;
    config.encryptionEnabled = encryption;
    auto session = std::make_shared<stream::session_t>(config, launch);
    session->input = std::make_shared<input::input_t>();
    return session;
  }

  /** A control server with the handlers the control thread registers. */
  stream::control_server_t &server() {
    static stream::control_server_t server;
    static const bool registered = [] {
      server.register_handler(stream::IDX_PERIODIC_PING, stream::on_periodic_ping);
      server.register_handler(stream::IDX_START_A, stream::on_start_a);
      server.register_handler(stream::IDX_START_B, stream::on_start_b);
      server.register_handler(stream::IDX_LOSS_STATS, stream::on_loss_stats);
      server.register_handler(stream::IDX_REQUEST_IDR_FRAME, stream::on_request_idr_frame);
      server.register_handler(stream::IDX_INVALIDATE_REF_FRAMES, stream::on_invalidate_ref_frames);
      server.register_handler(stream::IDX_INPUT_DATA, stream::on_input_data);
      server.register_handler(stream::IDX_ENCRYPTED, stream::on_encrypted(&server));
      return true;
    }();
    (void) registered;
    return server;
  }

  void read_control_packet(std::uint8_t dialect, std::span<const std::uint8_t> packet) {
    static std::array<std::shared_ptr<stream::session_t>, 3> sessions {
      make_session(0, 0),
      make_session(stream::ENCRYPTED_CONTROL, 0),
      make_session(stream::ENCRYPTED_CONTROL, stream::ENC_FLAG_CONTROL),
    };
    if (packet.size() < 2) {
      return;
    }
    auto *session = sessions[dialect % sessions.size()].get();
    const auto type = static_cast<std::uint16_t>(packet[0] | (packet[1] << 8));
    server().dispatch(type, session, packet.subspan(2), false);
  }

  void read_ping(std::span<const std::uint8_t> datagram) {
    const auto route = stream::ping_route(datagram.size());
    const auto match = stream::match_ping(datagram, ping_payload);
    if (route == stream::ping_route_e::none) {
      fuzz_support::check(datagram.size() != 4 && datagram.size() < 20, "a datagram of a ping's length was not routed");
      return;
    }
    if (match == stream::ping_match_e::v1) {
      fuzz_support::check(fuzz_support::as_text(datagram.data(), datagram.size()) == "PING", "a [v1] ping is not \"PING\"");
    }
    if (match == stream::ping_match_e::v2) {
      fuzz_support::check(fuzz_support::as_text(datagram.data(), datagram.size()).find(ping_payload) != std::string_view::npos, "a [v2] ping lacks the payload");
    }
  }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> rest {data + 1, size - 1};
  read_control_packet(data[0], rest);
  read_ping(rest);
  return 0;
}
