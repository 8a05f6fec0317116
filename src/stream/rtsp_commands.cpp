/**
 * @file src/stream/rtsp_commands.cpp
 * @brief The OPTIONS, DESCRIBE, SETUP and PLAY commands.
 */
#include "src/stream/rtsp_commands.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "src/audio/audio.h"
#include "src/net/network.h"
#include "src/platform/input.h"
#include "src/stream/rtsp_server.h"
#include "src/video/video_capabilities.h"

namespace rtsp_stream {
  namespace {
    /** The SETUP "Session" text; clients keep what stands before ';'. */
    constexpr const char *setup_session_text = "DEADBEEFCAFE;timeout = 90";

    /** An option node over text the caller keeps alive. */
    OPTION_ITEM option(const char *name, const std::string &content) {
      return OPTION_ITEM {0, const_cast<char *>(name), const_cast<char *>(content.c_str()), nullptr};
    }

    // A failed lookup does not throw: it yields a default endpoint, and the mode is then the one
    // for the unspecified address.
    int encryption_mode_of(const tcp::socket &sock) {
      boost::system::error_code ec;
      auto remote = sock.remote_endpoint(ec);
      return net::encryption_mode_for(remote.address());
    }

    // The sequence text stays alive in this frame until respond returns, because the option node
    // merely points to it.
    void answer_ok(tcp::socket &sock, launch_session_t &session, const msg_t &req, std::string_view payload) {
      const auto sequence = std::to_string(req->sequence_number);
      auto cseq = option("CSeq", sequence);
      respond(sock, session, &cseq, 200, "OK", req->sequence_number, payload);
    }

    /** One "surround-params" line of a layout: counts, then one digit per mapped channel. */
    std::string surround_params_line(const audio::opus_layout_t &layout, bool rotate_sides) {
      // The order is changed in a copy, so the shared layout table stays as it is. There is room
      // for eight channels.
      std::array<std::uint8_t, 8> mapping {};
      std::copy_n(layout.mapping, layout.channels, mapping.begin());
      // Positions 3 to 5 move round by one: 0 1 2 3 4 5 becomes 0 1 2 4 5 3, and positions 6 and 7
      // stay.
      if (rotate_sides) {
        // Clients of these layouts expect the channels behind the centre in another order.
        std::rotate(mapping.begin() + 3, mapping.begin() + 4, mapping.begin() + 6);
      }
      // Six channels in four streams, two of them coupled, start the text with "642".
      // apply_surround_params reads the same digit order, so each count has to stay a single
      // digit.
      std::string line = "a=fmtp:97 surround-params=" + std::to_string(layout.channels) + std::to_string(layout.streams) + std::to_string(layout.coupled);
      for (int channel = 0; channel < layout.channels; ++channel) {
        line += static_cast<char>('0' + mapping[channel]);
      }
      return line + '\n';
    }
  }  // namespace

  std::string describe_payload(const launch_session_t &launch_session, int encryption_mode) {
    // Video encryption is offered from mode 1 on. Mode 2 also requests it together with audio, and
    // read_announce later answers 403 to a client that did not follow.
    const int supported = stream::ENC_FLAG_CONTROL | stream::ENC_FLAG_AUDIO | (encryption_mode != 0 ? stream::ENC_FLAG_VIDEO : 0);
    const int requested = encryption_mode == 2 ? stream::ENC_FLAG_CONTROL | stream::ENC_FLAG_VIDEO | stream::ENC_FLAG_AUDIO : stream::ENC_FLAG_CONTROL;

    std::string payload;
    payload += "a=x-lv-general.featureFlags:" + std::to_string(platf::input_caps()) + '\n';
    payload += "a=x-lv-general.encryptionSupported:" + std::to_string(supported) + '\n';
    payload += "a=x-lv-general.encryptionRequested:" + std::to_string(requested) + '\n';
    if (video::last_probe_rfi_support) {
      payload += "a=x-nv-video[0].refPicInvalidation:1\n";
    }
    // Mode 1 is the value for which read_announce refuses the codec, so neither HEVC nor AV1 is
    // announced in that mode.
    if (video::active_hevc_mode != 1) {
      payload += "sprop-parameter-sets=AAAAAU\n";
    }
    if (video::active_av1_mode != 1) {
      payload += "a=rtpmap:98 AV1/90000\n";
    }
    // The launch's own layout goes in twice and ahead of the built-in rows. It is copied
    // unchecked; the digits are tested at ANNOUNCE.
    if (!launch_session.surround_params.empty()) {
      const auto line = "a=fmtp:97 surround-params=" + launch_session.surround_params + '\n';
      payload += line + line;
    }
    // Rows 2 and 4 are picked by position, so reordering the layout table would rotate the wrong
    // layouts.
    for (std::size_t row = 0; row < audio::opus_layouts.size(); ++row) {
      payload += surround_params_line(audio::opus_layouts[row], row == 2 || row == 4);
    }
    return payload;
  }

  // "streamid=audio/0/0" is cut after '=' to "audio/0/0" and before the first '/' to "audio".
  // Without a slash the whole rest is the name; a null target or one without '=' gives none.
  std::optional<int> setup_port_offset(const char *target) {
    const char *equals = target ? std::strchr(target, '=') : nullptr;
    if (!equals) {
      return std::nullopt;
    }
    std::string_view name {equals + 1};
    name = name.substr(0, name.find('/'));
    if (name == "audio") {
      return net::audio_port_offset;
    }
    if (name == "video") {
      return net::video_port_offset;
    }
    if (name == "control") {
      return net::control_port_offset;
    }
    return std::nullopt;
  }

  void handle_options(rtsp_server_t &, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req) {
    answer_ok(sock, *session, req, {});
  }

  // Nothing is started here: the streaming session already runs since its ANNOUNCE was answered
  // with 200.
  void handle_play(rtsp_server_t &, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req) {
    answer_ok(sock, *session, req, {});
  }

  void handle_describe(rtsp_server_t &, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req) {
    answer_ok(sock, *session, req, describe_payload(*session, encryption_mode_of(sock)));
  }

  // Changes no state; it tells the client the port and the token for one stream, and may be
  // repeated.
  void handle_setup(rtsp_server_t &, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req) {
    auto offset = setup_port_offset(req->message.request.target);
    if (!offset) {
      respond(sock, *session, nullptr, 404, "NOT FOUND", req->sequence_number, {});
      return;
    }
    const bool is_control = *offset == net::control_port_offset;
    const auto sequence = std::to_string(req->sequence_number);
    const std::string session_text {setup_session_text};
    const auto transport = "server_port=" + std::to_string(net::offset_port(*offset));
    // Control gets the connect data, audio and video the ping payload. Both option names are on
    // the redaction list of the debug dump, so a renamed option must be changed there too.
    const auto token = is_control ? std::to_string(session->connect_data) : session->ping_payload;

    // The nodes point into the four strings above, which must outlive the call to respond.
    std::array<OPTION_ITEM, 4> options {
      option("CSeq", sequence),
      option("Session", session_text),
      option("Transport", transport),
      option(is_control ? "X-LV-Connect-Data" : "X-LV-Ping-Payload", token),
    };
    // Chained in array order; the last node keeps the null that option gave it, which ends the
    // list.
    for (std::size_t i = 1; i < options.size(); ++i) {
      options[i - 1].next = &options[i];
    }
    respond(sock, *session, options.data(), 200, "OK", req->sequence_number, {});
  }
}  // namespace rtsp_stream
