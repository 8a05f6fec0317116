/**
 * @file src/gamestream/nvhttp_apps.cpp
 * @brief Application list, cover art, launch, resume and cancel.
 */
#include "src/gamestream/nvhttp_apps.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "src/config/config.h"
#include "src/core/byte_order.h"
#include "src/core/crypto.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/core/util.h"
#include "src/display/display_device.h"
#include "src/display/session_request.h"
#include "src/net/network.h"
#include "src/process/process.h"
#include "src/stream/rtsp.h"
#include "src/video/video.h"
#include "src/video/video_capabilities.h"

namespace nvhttp {
  namespace {
    using launch_session_ptr = std::shared_ptr<rtsp_stream::launch_session_t>;

    /** Draws and tokens are never retried without end: the generator failing this often is broken. */
    constexpr int max_connect_data_draws = 8;

    // Two digits make one byte, so an accepted key decodes to 16 bytes, the same length the
    // session's IV is given.
    constexpr std::size_t session_key_hex_digits = 32;

    // Incremented before use, so the first session gets id 1. An id is spent even when the rest of
    // the build fails, so gaps in the sequence are normal.
    std::atomic<std::uint32_t> launch_session_counter {0};

    /** The decimal reading of a query argument; empty text reads as 0. */
    std::int64_t decimal(const std::string &text) {
      // Returns 64 bits; callers that cast the result to int keep just its low 32 bits, unlike
      // `leading_int`, which clamps.
      return text.empty() ? 0 : parse_decimal(text.data(), text.data() + text.size());
    }

    /** The C library's leading-integer reading (blanks, a sign, digits), kept to the int range. */
    int leading_int(const std::string &text) {
      // `strtol` stops at the first character that is no digit and gives 0 when there are none:
      // "60fps" reads 60, "abc" reads 0. Beyond the range of `long` it returns that type's limit,
      // so where `long` is 64 bits "99999999999" is clamped below, and where it is 32 bits it
      // already arrives as INT_MAX.
      long value = std::strtol(text.c_str(), nullptr, 10);
      if (value > INT_MAX) {
        return INT_MAX;
      }
      if (value < INT_MIN) {
        return INT_MIN;
      }
      return static_cast<int>(value);
    }

    /** "mode" as width, height and frame rate; missing pieces read 0. */
    void read_mode(const std::string &mode, rtsp_stream::launch_session_t &session) {
      // "1920x1080x60" fills width 1920, height 1080 and fps 60. An empty piece counts as a piece,
      // so "1920xx60" gives height 0, and anything after a third piece is ignored.
      std::istringstream pieces {mode};
      std::string piece;
      int *fields[] {&session.width, &session.height, &session.fps};
      for (auto field : fields) {
        // Text that runs out early leaves the remaining fields as the session was constructed:
        // "1280x720" does not touch fps.
        if (!std::getline(pieces, piece, 'x')) {
          break;
        }
        *field = leading_int(piece);
      }
    }

    // Both tests are needed: the length fixes the size of the decoded key, and the character test
    // accepts either letter case but no blanks, signs or "0x" prefix.
    bool is_session_key(const std::string &text) {
      return text.size() == session_key_hex_digits && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    }

    /** Why a launch's or resume's arguments cannot be used; empty when they can. */
    std::string launch_argument_fault(const SimpleWeb::CaseInsensitiveMultimap &args) {
      // Without a fallback value `query_arg` throws when the argument is absent, so callers run
      // `has_all` for "rikey" before they come here.
      if (!is_session_key(query_arg(args, "rikey"))) {
        return "The session key must be 32 hexadecimal digits";
      }
      // The layout text is announced line by line in RTSP: a line break would add lines of the client's choosing.
      if (query_arg(args, "surroundParams", "").find_first_of("\r\n") != std::string::npos) {
        return "Invalid surround parameters";
      }
      return {};
    }

    // Tests presence alone: an argument sent with empty text passes, so "rikeyid=" gets through
    // here and later reads as 0.
    bool has_all(const SimpleWeb::CaseInsensitiveMultimap &args, std::initializer_list<const char *> names) {
      for (auto name : names) {
        if (args.find(name) == args.end()) {
          return false;
        }
      }
      return true;
    }

    // Uses the local address of this very connection, so on a host with several addresses the
    // client is sent back to the one it has already reached.
    std::string session_url(const rtsp_stream::launch_session_t &session, const req_t<LumivaneHTTPS> &request) {
      return session.url_scheme + net::address_to_url_string(request->local_endpoint().address()) + ':' + std::to_string(net::offset_port(net::rtsp_port_offset));
    }

    /** Mandatory encryption for the client's address, and the client cannot encrypt RTSP. */
    bool refuses_unencrypted(const rtsp_stream::launch_session_t &session, const req_t<LumivaneHTTPS> &request) {
      // `rtsp_cipher` is set by `build_launch_session` when the client sends "corever" of 1 or
      // more, so this can be asked only of a built session. The address lookup is skipped for a
      // client that can encrypt.
      if (session.rtsp_cipher || net::encryption_mode_for(request->remote_endpoint().address()) != 2) {
        return false;
      }
      BOOST_LOG(error) << "Rejecting client that cannot comply with mandatory encryption requirement";
      return true;
    }

    /** What the launch asks of the display. */
    display_device::launch_display_t display_request(const rtsp_stream::launch_session_t &session) {
      // Filled by position: the order must match the members of `launch_display_t`, and swapping
      // two of the same type, such as width and height, would still compile.
      return {session.width, session.height, session.fps, session.sops, session.hdr_mode};
    }

    /** Configure the display and probe the encoders for the first session; false when the probe fails. */
    bool prepare_first_session(const rtsp_stream::launch_session_t &session) {
      // The display is set first so that the encoder probe runs against the mode the session asked
      // for. A failed probe does not undo the change here; `launch` does that through its
      // `revert_display` flag.
      display_device::configure_display_for_session(config::video, display_request(session));
      return video::select_encoder() == 0;
    }

    // Copies the settings alone; the session's key, IV and random tokens are not handed to the
    // launcher.
    proc::launch_request_t launch_request(const rtsp_stream::launch_session_t &session) {
      proc::launch_request_t request;
      request.width = session.width;
      request.height = session.height;
      request.fps = session.fps;
      request.gcmap = session.gcmap;
      request.surround_audio_info = session.surround_audio_info;
      request.surround_params = session.surround_params;
      request.hdr_mode = session.hdr_mode;
      request.sops = session.sops;
      request.host_audio = session.host_audio;
      return request;
    }

    // Adds what the query cannot tell: the peer's address and the certificate identity that the
    // HTTPS server stored on the connection. The pending-launch and session-place checks go by
    // that same identity. A null session is passed on for the caller to answer.
    launch_session_ptr build_for_request(bool host_audio, const SimpleWeb::CaseInsensitiveMultimap &args, const req_t<LumivaneHTTPS> &request) {
      auto session = build_launch_session(host_audio, args);
      if (session) {
        session->client_address = net::address_text(request->remote_endpoint().address());
        session->client_identity = request->client_identity();
      }
      return session;
    }

    /**
     * Whether another client's launch holds the door; refused at once then,
     * so that no launch is acknowledged that the RTSP server cannot serve.
     * A paired client may retry without bound: the line is rate-limited.
     */
    bool another_clients_launch_pending(const req_t<LumivaneHTTPS> &request) {
      if (!rtsp_stream::launch_pending_for_another_client(request->client_identity())) {
        return false;
      }
      // Static, so one limiter counts the refusals across requests and clients; a limiter made
      // anew for each call would have no past to limit by.
      static logging::rate_limited_log_t refused_log {warning, "Launch refused, another client's launch is pending: ", logging::repeated_failure_log_interval, host_clock::now};
      refused_log.occurred('[' + net::address_text(request->remote_endpoint().address()) + ']');
      return true;
    }

    /** Whether the host streams its most sessions to other clients; the line is rate-limited as above. */
    bool no_session_place(const req_t<LumivaneHTTPS> &request) {
      if (rtsp_stream::has_session_place_for(request->client_identity())) {
        return false;
      }
      // A separate limiter from the one for pending launches, so a run of one kind of refusal does
      // not hide the other.
      static logging::rate_limited_log_t refused_log {warning, "Launch refused, the host streams its most sessions: ", logging::repeated_failure_log_interval, host_clock::now};
      refused_log.occurred('[' + net::address_text(request->remote_endpoint().address()) + ']');
      return true;
    }

    // Shared by `launch` and `resume`, for the early check as well as for a post that fails at the
    // end, so the client reads the same reason either way.
    const char *const launch_pending_message = "Another client is starting a stream; try again in a few seconds";
    const char *const sessions_full_message = "The host streams to as many clients as it can; try again when one has ended";
    const char *const probe_failed_message = "Failed to initialize video capture/encoding. Is a display connected and turned on?";
    const char *const encryption_required_message = "Encryption is mandatory for this host but unsupported by the client";
    const char *const no_tokens_message = "Failed to generate the session's tokens";
  }  // namespace

  // Validates nothing itself: `launch` and `resume` have run `launch_argument_fault` by now, which
  // is what guarantees a 16-byte key. Absent optional arguments take the fallback given beside
  // each name.
  launch_session_ptr build_launch_session(bool host_audio, const SimpleWeb::CaseInsensitiveMultimap &args) {
    auto session = std::make_shared<rtsp_stream::launch_session_t>();
    session->session_id = ++launch_session_counter;

    // The key has to be in place before the RTSP cipher below is built from it.
    const auto key = util::hex_to_bytes(query_arg(args, "rikey"), true);
    session->aes_key.assign(key.begin(), key.end());
    session->host_audio = host_audio;
    read_mode(query_arg(args, "mode", "0x0x0"), *session);
    session->client_uniqueid = query_arg(args, "uniqueid", "unknown");
    // `launch` insists on "appid" but `resume` does not, so the fallback serves a resume that
    // leaves it out.
    session->appid = static_cast<int>(decimal(query_arg(args, "appid", "unknown")));
    session->sops = decimal(query_arg(args, "sops", "0")) != 0;
    session->surround_audio_info = static_cast<int>(decimal(query_arg(args, "surroundAudioInfo", "196610")));
    session->surround_params = query_arg(args, "surroundParams", "");
    session->continuous_audio = decimal(query_arg(args, "continuousAudio", "0")) != 0;
    session->gcmap = static_cast<int>(decimal(query_arg(args, "gcmap", "0")));
    session->hdr_mode = decimal(query_arg(args, "hdrMode", "0")) != 0;

    if (decimal(query_arg(args, "corever", "0")) >= 1) {
      session->rtsp_cipher.emplace(session->aes_key, false);
      session->rtsp_send_counter = 0;
    }
    // Derived from the cipher and not from the argument, so the address announced to the client
    // cannot disagree with what the session holds.
    session->url_scheme = session->rtsp_cipher ? "rtspenc://" : "rtsp://";

    const auto ping_bytes = crypto::random_bytes(8);
    // A result of the wrong size is how a failed draw shows; the session is dropped rather than
    // given a short payload.
    if (ping_bytes.size() != 8) {
      BOOST_LOG(error) << "Couldn't draw the ping payload of launch session [" << session->session_id << ']';
      return nullptr;
    }
    session->ping_payload = util::bytes_to_hex(ping_bytes);
    // 0 would match a client that presents no connect data at all.
    for (int draw = 0; draw < max_connect_data_draws && session->connect_data == 0; ++draw) {
      // A failed draw leaves `connect_data` at 0, just as an unlucky draw of 0 does, so the loop
      // condition retries both. The size test also keeps the copy from reading past the drawn
      // bytes.
      const auto bytes = crypto::random_bytes(sizeof(session->connect_data));
      if (bytes.size() == sizeof(session->connect_data)) {
        std::memcpy(&session->connect_data, bytes.data(), bytes.size());
      }
    }
    // Still 0 means that each of the eight draws failed or came out as 0.
    if (session->connect_data == 0) {
      BOOST_LOG(error) << "Couldn't draw the connect data of launch session [" << session->session_id << ']';
      return nullptr;
    }

    // The cast keeps the low 32 bits, so a negative id maps to its unsigned bit pattern. The id
    // fills the first four IV bytes, highest first, and the other twelve stay 0: id 258 gives 00
    // 00 01 02 and then zeros. The IV must be sized before the store, which writes through a raw
    // pointer.
    const auto key_id = static_cast<std::uint32_t>(decimal(query_arg(args, "rikeyid")));
    session->aes_iv.assign(16, 0);
    byte_order::store_be32(session->aes_iv.data(), key_id);
    return session;
  }

  // The reply goes out when `reply` leaves scope, so the tree may be filled after the guard is
  // made. The tree is declared first because it has to outlive the guard.
  void applist(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
    log_request<LumivaneHTTPS>(request);

    pt::ptree tree;
    auto reply = send_xml_reply<LumivaneHTTPS>(tree, response);
    tree.put("root.<xmlattr>.status_code", 200);
    // One host-wide value, repeated for each application.
    const int hdr_supported = video::active_hevc_mode == 3 ? 1 : 0;
    // `get_child` throws when the path is missing; the status code put above has already created
    // "root".
    auto &root = tree.get_child("root");
    for (const auto &app : proc::launcher.get_apps()) {
      pt::ptree entry;
      entry.put("IsHdrSupported", hdr_supported);
      entry.put("AppTitle", app.name);
      entry.put("ID", app.id);
      // `push_back` adds a sibling each time, whereas `put` with the path "App" would overwrite
      // the first entry.
      root.push_back(pt::ptree::value_type {"App", std::move(entry)});
    }
  }

  void appasset(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
    log_request<LumivaneHTTPS>(request);

    auto args = request->parse_query_string();
    // Throws when "appid" is absent, before anything has been written to the response.
    const auto app_id_text = query_arg(args, "appid");
    const auto app_id = static_cast<int>(decimal(app_id_text));
    const auto image_path = proc::launcher.get_app_image(app_id);

    std::ifstream image {image_path, std::ios::binary};
    std::string bytes {std::istreambuf_iterator<char> {image}, std::istreambuf_iterator<char> {}};
    // The buffer iterators bypass the stream's flags, so a file that opened still reads as good
    // here. A failed open sets the fail bit without the end-of-file bit and is answered with 500.
    // An empty file counts as success and gives an empty body.
    if (!image.good() && !image.eof()) {
      BOOST_LOG(error) << "Couldn't read the cover image [" << image_path << ']';
      response->write("500 Internal Server Error");
      response->close_connection_after_response = true;
      return;
    }
    SimpleWeb::CaseInsensitiveMultimap headers;
    headers.emplace("Content-Type", "image/png");
    response->write("200 OK", bytes, headers);
    response->close_connection_after_response = true;
  }

  // The refusals that change nothing come first: arguments, a running application, another
  // client's launch, no place left. After them come the steps with effects: the audio choice, the
  // display, the process and finally the post to the RTSP server. A new check that needs no
  // session belongs among the first group.
  void launch(bool &host_audio, resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
    // Declared before the guard, whose callback reads it by reference when the function is left.
    bool revert_display = false;
    pt::ptree tree;
    xml_reply_guard_t<LumivaneHTTPS> reply {tree, response, {true, [&revert_display] {
                                                          if (revert_display) {
                                                            display_device::revert_configuration();
                                                          }
                                                        }}};

    log_request<LumivaneHTTPS>(request);
    auto args = request->parse_query_string();
    if (!has_all(args, {"rikey", "rikeyid", "localAudioPlayMode", "appid"})) {
      tree.put("root.resume", 0);
      put_status(tree, 400, "Missing a required launch parameter");
      return;
    }
    if (auto fault = launch_argument_fault(args); !fault.empty()) {
      tree.put("root.resume", 0);
      put_status(tree, 400, fault);
      return;
    }

    // Kept at 64 bits for the test for a positive id below and narrowed when the application is
    // started.
    const auto app_id = decimal(query_arg(args, "appid"));
    if (proc::launcher.running() > 0) {
      tree.put("root.resume", 0);
      put_status(tree, 400, "An app is already running on this host");
      return;
    }
    if (another_clients_launch_pending(request)) {
      put_status(tree, 503, launch_pending_message);
      tree.put("root.gamesession", 0);
      return;
    }
    if (no_session_place(request)) {
      put_status(tree, 503, sessions_full_message);
      tree.put("root.gamesession", 0);
      return;
    }

    // Set after the refusals above, so a launch turned away there does not alter the choice a
    // later `resume` would inherit.
    host_audio = decimal(query_arg(args, "localAudioPlayMode")) != 0;
    auto session = build_for_request(host_audio, args, request);
    if (!session) {
      put_status(tree, 500, no_tokens_message);
      tree.put("root.gamesession", 0);
      return;
    }

    // With other sessions live, the display and encoder are already in use and are left alone. The
    // flag is raised before the preparation so that a failed probe also puts the display back.
    if (rtsp_stream::live_session_count() == 0) {
      revert_display = true;
      if (!prepare_first_session(*session)) {
        put_status(tree, 503, probe_failed_message);
        tree.put("root.gamesession", 0);
        return;
      }
    }

    if (refuses_unencrypted(*session, request)) {
      put_status(tree, 403, encryption_required_message);
      tree.put("root.gamesession", 0);
      return;
    }

    // An id of 0 or less starts no process, yet the session is still posted. A nonzero result from
    // `execute` is passed to the client as the status code.
    if (app_id > 0) {
      if (auto result = proc::launcher.execute(static_cast<int>(app_id), launch_request(*session))) {
        put_status(tree, result, "Failed to start the specified application");
        tree.put("root.gamesession", 0);
        return;
      }
    }

    // Built before the post, because the session is moved away there and must not be read
    // afterwards.
    const auto url = session_url(*session, request);
    // The check near the top merely refuses early; this result decides whether the RTSP server
    // took the session.
    if (!rtsp_stream::post_launch_session(std::move(session))) {
      put_status(tree, 503, launch_pending_message);
      tree.put("root.gamesession", 0);
      return;
    }
    tree.put("root.<xmlattr>.status_code", 200);
    tree.put("root.sessionUrl0", url);
    tree.put("root.gamesession", 1);
    // Lowered as the last step: a return or exception anywhere before it reverts a display this
    // launch had configured.
    revert_display = false;
  }

  void resume(bool &host_audio, resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
    pt::ptree tree;
    // The callback is empty, so unlike `launch` this handler does no display work when it returns.
    xml_reply_guard_t<LumivaneHTTPS> reply {tree, response, {true, {}}};

    log_request<LumivaneHTTPS>(request);
    if (proc::launcher.running() == 0) {
      tree.put("root.resume", 0);
      put_status(tree, 503, "No running app to resume");
      return;
    }

    auto args = request->parse_query_string();
    // Asks for less than `launch`: the application already runs, and the audio choice can carry
    // over from earlier.
    if (!has_all(args, {"rikey", "rikeyid"})) {
      tree.put("root.resume", 0);
      put_status(tree, 400, "Missing a required resume parameter");
      return;
    }
    if (auto fault = launch_argument_fault(args); !fault.empty()) {
      tree.put("root.resume", 0);
      put_status(tree, 400, fault);
      return;
    }
    if (another_clients_launch_pending(request)) {
      tree.put("root.resume", 0);
      put_status(tree, 503, launch_pending_message);
      return;
    }
    if (no_session_place(request)) {
      tree.put("root.resume", 0);
      put_status(tree, 503, sessions_full_message);
      return;
    }

    launch_session_ptr session;
    // While a session is live the current audio choice stands and "localAudioPlayMode" is ignored.
    // With none live, the argument replaces the choice if sent; otherwise the value left by the
    // last launch or resume is used.
    if (rtsp_stream::live_session_count() > 0) {
      session = build_for_request(host_audio, args, request);
    } else {
      if (args.find("localAudioPlayMode") != args.end()) {
        host_audio = decimal(query_arg(args, "localAudioPlayMode")) != 0;
      }
      session = build_for_request(host_audio, args, request);
      // The null test comes first because the preparation dereferences the session; a null one
      // falls through to the token error below.
      if (session && !prepare_first_session(*session)) {
        tree.put("root.resume", 0);
        put_status(tree, 503, probe_failed_message);
        return;
      }
    }
    if (!session) {
      tree.put("root.resume", 0);
      put_status(tree, 500, no_tokens_message);
      return;
    }

    if (refuses_unencrypted(*session, request)) {
      put_status(tree, 403, encryption_required_message);
      tree.put("root.gamesession", 0);
      return;
    }

    // As in `launch`, the address is taken before the session is moved into the post.
    const auto url = session_url(*session, request);
    if (!rtsp_stream::post_launch_session(std::move(session))) {
      tree.put("root.resume", 0);
      put_status(tree, 503, launch_pending_message);
      return;
    }
    tree.put("root.<xmlattr>.status_code", 200);
    tree.put("root.sessionUrl0", url);
    tree.put("root.resume", 1);
  }

  void cancel(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
    log_request<LumivaneHTTPS>(request);

    pt::ptree tree;
    auto reply = send_xml_reply<LumivaneHTTPS>(tree, response);
    // Success is reported whether or not there was something to end, so repeating a cancel does no
    // harm to the client.
    tree.put("root.cancel", 1);
    tree.put("root.<xmlattr>.status_code", 200);

    // Streams stop before the application they show is ended, and the display is put back last,
    // when neither uses it any more.
    rtsp_stream::stop_all_sessions();
    // A launch no client came for would otherwise stay pending and hold off the next one.
    rtsp_stream::clear_pending_launch();
    if (proc::launcher.running() > 0) {
      proc::launcher.terminate();
    }
    // Not tied to a running process: a launch with "appid" 0 configures the display without
    // starting one.
    display_device::revert_configuration();
  }
}  // namespace nvhttp
