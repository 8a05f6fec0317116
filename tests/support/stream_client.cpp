/**
 * @file tests/support/stream_client.cpp
 * @brief One whole client session: launch, RTSP, control, pings, reception,
 *        rebuild and decoding.
 */
#include "tests/support/stream_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "tests/support/media_decoder.h"
#include "tests/support/rtsp_client.h"

namespace test_support {
  namespace {
    using namespace std::chrono_literals;

    // Control message types a client sends and reads.
    constexpr std::uint16_t periodic_ping_type = 0x0200;
    constexpr std::uint16_t input_data_type = 0x0206;
    constexpr std::uint16_t request_idr_type = 0x0302;
    constexpr std::uint16_t start_a_type = 0x0305;
    constexpr std::uint16_t start_b_type = 0x0307;
    constexpr std::uint16_t termination_type = 0x0109;
    constexpr std::uint16_t encrypted_type = 0x0001;

    // Encryption flags of ANNOUNCE.
    constexpr int control_encryption = 0x01;
    // The three flags are separate bits, so handshake can OR them into one number: 0x01 | 0x02 |
    // 0x04 gives 7, sent as decimal text.
    constexpr int video_encryption = 0x02;
    constexpr int audio_encryption = 0x04;

    // "x-nv-general.featureFlags" as a current client sends it; its bit 0x20 has the host encrypt audio.
    constexpr int client_feature_flags = 167;
    // Turns a count of lost packets into a length of audio to conceal in decode_audio, so it has
    // to match the packet duration the host really uses.
    constexpr int audio_packet_ms = 5;

    // Checked once per pass of receive_for, so the real spacing can run over by about the length
    // of one pass.
    constexpr auto media_ping_interval = 500ms;
    // Sent only from service_control; while the driving thread does something else, no control
    // ping goes out.
    constexpr auto control_ping_interval = 250ms;

    // Input packet magics (little-endian in the packet).
    constexpr std::uint32_t key_down_magic = 0x00000003;
    constexpr std::uint32_t key_up_magic = 0x00000004;
    constexpr std::uint32_t mouse_move_rel_magic = 0x00000007;

    // Builds a zero-filled packet whose first eight bytes are the size (big-endian) and the magic
    // (little-endian). The length must be at least 8, as the loop writes that far without
    // checking. A length of 12 with magic 3 gives 00 00 00 08 03 00 00 00 and four zero bytes for
    // the caller to fill.
    bytes_t input_header(std::uint32_t magic, std::size_t length) {
      bytes_t packet(length, 0);
      // The size field does not count its own four bytes, so a 12-byte packet states 8.
      const auto size = static_cast<std::uint32_t>(length - 4);
      for (int index = 0; index < 4; ++index) {
        packet[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(size >> (8 * (3 - index)));
        packet[static_cast<std::size_t>(4 + index)] = static_cast<std::uint8_t>(magic >> (8 * index));
      }
      return packet;
    }

    /** "server_port=N" of a SETUP Transport header; 0 when absent. */
    std::uint16_t server_port_of(const std::string &transport) {
      const std::string name = "server_port=";
      const auto at = transport.find(name);
      if (at == std::string::npos) {
        return 0;
      }
      // Parsing stops at the first character that is not a digit, so any parameter following the
      // port in the header is ignored.
      return static_cast<std::uint16_t>(std::strtoul(transport.c_str() + at + name.size(), nullptr, 10));
    }

    /** Host and port of "rtsp://host:port" or "rtspenc://host:port". */
    std::optional<std::pair<std::string, std::uint16_t>> split_session_url(const std::string &url) {
      const auto scheme_end = url.find("://");
      if (scheme_end == std::string::npos) {
        return std::nullopt;
      }
      const auto rest = url.substr(scheme_end + 3);
      // The last colon is the one before the port; searching from the front would cut an IPv6 host
      // such as "[::1]:48010" inside its address.
      const auto colon = rest.rfind(':');
      if (colon == std::string::npos) {
        return std::nullopt;
      }
      auto host = rest.substr(0, colon);
      // An IPv6 host loses its brackets: "[::1]" has five characters, and the three from index 1
      // are "::1".
      if (host.size() > 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
      }
      return std::pair {host, static_cast<std::uint16_t>(std::strtoul(rest.c_str() + colon + 1, nullptr, 10))};
    }

    // Copies no more than the shorter of the two sizes, so a short string leaves the tail of the
    // key at zero and a long one is cut.
    key_t as_key(const std::string &bytes) {
      key_t key {};
      std::memcpy(key.data(), bytes.data(), std::min(bytes.size(), key.size()));
      return key;
    }

    // Reads two bytes without a bounds check, so callers test the size first. The bytes 09 01 read
    // as 0x0109.
    std::uint16_t read_u16_le(const bytes_t &bytes, std::size_t at) {
      return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }

    /** Decodes every frame in order; counts what decoded and what moved. */
    void decode_video(const std::vector<received_frame_t> &frames, bool hevc, stream_report_t &report) {
      video_decoder_t decoder {hevc};
      if (!decoder.ready()) {
        // A decoder that cannot be set up becomes a problem in the report instead of an exception,
        // and the decoded counts stay at zero.
        report.problems.push_back("video decoder: " + decoder.error);
        return;
      }
      bool first = true;
      for (const auto &frame : frames) {
        // A frame with missing parts never reaches the decoder; it shows up only as the difference
        // between frames received and frames complete.
        if (!frame.complete) {
          continue;
        }
        auto picture = decoder.decode(frame.bytes);
        // A frame that yields no picture is not listed as a problem, but frames_decoded then falls
        // below frames_complete.
        if (!picture) {
          continue;
        }
        // Describes the first picture that decoded, which need not be the first frame received.
        if (first) {
          report.first_frame_key = picture->key_frame;
          first = false;
        }
        ++report.frames_decoded;
        report.frames_moving += picture->moved ? 1 : 0;
        // Overwritten by each picture, so the report carries the size of the last one decoded.
        report.width = picture->width;
        report.height = picture->height;
      }
    }

    /** Decodes the audio packets in sequence order, concealing the missing ones, and measures the tone. */
    void decode_audio(const std::map<std::uint16_t, audio_packet_t> &packets, stream_report_t &report) {
      if (packets.empty()) {
        return;
      }
      // Sequence numbers wrap after 65536 packets (over five minutes at 5 ms
      // each); the sessions here are shorter, so their order is the stream's.
      opus_stereo_decoder_t decoder;
      std::optional<std::uint16_t> previous;
      for (const auto &[sequence, packet] : packets) {
        // The first packet has no predecessor, so losses before it are not counted, nor are those
        // after the last one.
        if (previous && sequence != static_cast<std::uint16_t>(*previous + 1)) {
          const int missing = static_cast<std::uint16_t>(sequence - *previous - 1);
          report.audio_packets_missing += missing;
          // An empty payload with a sample count has the decoder fill the hole, which keeps later
          // samples at their place in time. After sequence 10 followed by 13, missing is 2 and the
          // fill covers 10 ms. Multiplying before dividing avoids losing a fraction early.
          decoder.decode({}, missing * opus_rate * audio_packet_ms / 1000);
        }
        // A packet that fails to decode is noted, yet still counts as received and still moves the
        // sequence on, so it is not also reported as missing.
        if (!decoder.decode(packet.payload, 0)) {
          report.problems.push_back("opus packet " + std::to_string(sequence) + " does not decode");
        }
        previous = sequence;
        ++report.audio_packets;
      }
      // The encoder's first packets settle; half a second is left out.
      report.left_hz = tone_frequency(decoder.samples, 2, 0, opus_rate, 0.5);
      report.right_hz = tone_frequency(decoder.samples, 2, 1, opus_rate, 0.5);
      report.left_level = channel_level(decoder.samples, 2, 0);
      report.right_level = channel_level(decoder.samples, 2, 1);
    }
  }  // namespace

  double stream_report_t::decoded_fps() const {
    // With no video datagram, or just one, the span is zero; the test avoids dividing by it.
    return video_seconds > 0 ? frames_decoded / video_seconds : 0;
  }

  std::string stream_report_t::summary() const {
    char text[1024];
    std::snprintf(text, sizeof text,
      "video: %d frames received, %d complete, %d decoded, %d moving, %d index gaps, %dx%d, first frame %s\n"
      "fps: %.1f decoded over %.2f s\n"
      "audio: %d packets, %d missing, tone %.1f Hz left, %.1f Hz right\n"
      "latency: capture to packetiser p50 %.1f ms, p99 %.1f ms (frame headers)\n",
      frames_received, frames_complete, frames_decoded, frames_moving, frame_index_gaps, width, height, first_frame_key ? "key" : "not key",
      decoded_fps(), video_seconds,
      audio_packets, audio_packets_missing, left_hz, right_hz,
      processing_latency_p50_ms, processing_latency_p99_ms);
    return text;
  }

  std::string app_id_of(const xml_reply_t &applist, const std::string &name) {
    const auto root = applist.tree.get_child_optional("root");
    if (!root) {
      return {};
    }
    for (const auto &[tag, app] : *root) {
      // Children with another tag are passed over, and the first application with a matching title
      // wins if two share it.
      if (tag == "App" && app.get("AppTitle", "") == name) {
        return app.get("ID", "");
      }
    }
    return {};
  }

  // Fills 12 bytes with the key code low byte first at offsets 9 and 10; bytes 8 and 11 stay zero.
  // Pressing 0x41 gives 00 00 00 08 03 00 00 00 00 41 00 00.
  bytes_t keyboard_input_packet(bool down, std::uint16_t key_code) {
    auto packet = input_header(down ? key_down_magic : key_up_magic, 12);
    packet[9] = static_cast<std::uint8_t>(key_code);
    packet[10] = static_cast<std::uint8_t>(key_code >> 8);
    return packet;
  }

  // The deltas go high byte first, unlike the key code above. A delta_x of -2 is 0xFFFE, so bytes
  // 8 and 9 become FF FE; the cast to unsigned makes the shift work on that bit pattern.
  bytes_t mouse_move_input_packet(std::int16_t delta_x, std::int16_t delta_y) {
    auto packet = input_header(mouse_move_rel_magic, 12);
    packet[8] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(delta_x) >> 8);
    packet[9] = static_cast<std::uint8_t>(delta_x);
    packet[10] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(delta_y) >> 8);
    packet[11] = static_cast<std::uint8_t>(delta_y);
    return packet;
  }

  // Keeps a reference to the client, which must therefore outlive the session. No request is sent
  // until start.
  stream_session_t::stream_session_t(gamestream_client_t &client, stream_request_t request):
      client {client},
      request {request} {
    // Takes the form width x height x rate, "1280x720x60" with the default request.
    launch.mode = std::to_string(request.width) + "x" + std::to_string(request.height) + "x" + std::to_string(request.fps);
    if (request.encrypted_rtsp) {
      launch.corever = "1";
    }
  }

  stream_session_t::~stream_session_t() {
    // Repeating stop after an earlier stop or vanish does nothing more, because both leave the
    // control pointer and the receivers empty.
    stop();
  }

  std::string stream_session_t::key() const {
    return launch.key();
  }

  // Runs the callback on the calling thread, so the next step waits until it returns. An unset
  // on_step is skipped, since calling an empty std::function throws.
  void stream_session_t::reach(std::string_view step) const {
    if (on_step) {
      on_step(step);
    }
  }

  // Each step relies on the one before: the launch reply gives the session URL, the handshake
  // gives the ports, and the control stream is up before the media pings. After a failure,
  // whatever was already created stays until stop or the destructor.
  bool stream_session_t::start(const std::string &app_id) {
    launch.appid = app_id;
    reach("launch");
    const auto launched = request.resume ? client.resume(launch) : client.launch(launch);
    // The two requests confirm success under different element names; either must hold "1" as well
    // as come with status 200.
    const auto session_field = request.resume ? "resume" : "gamesession";
    if (launched.status_code() != 200 || launched.element(session_field) != "1") {
      failure = "launch answered " + std::to_string(launched.status_code()) + " " + launched.status_message() + ": " + launched.http.body;
      return false;
    }
    // Besides succeeding, this fills the three ports, ping_payload and connect_data, which the
    // control connection and the pings below use.
    if (!handshake(launched.element("sessionUrl0"))) {
      return false;
    }

    reach("control");
    control = std::make_unique<control_client_t>(launch.key(), request.encrypted_media);
    if (!control->connect(control_port, connect_data, 5s)) {
      failure = "control stream does not connect on port " + std::to_string(control_port);
      return false;
    }
    control->send_enveloped(start_a_type, {});
    control->send_enveloped(start_b_type, {});
    // Starts the ping clock here, so the first periodic ping is due 250 ms after the start
    // messages.
    last_control_ping = std::chrono::steady_clock::now();

    // Builds a receiver callback that appends to one of the two stores. It holds a reference to
    // that member, so the receivers must be gone before the stores are; declaring them after the
    // stores in the class gives that order of destruction.
    auto keep = [](datagrams_t &into) {
      return [&into](std::span<const std::uint8_t> datagram) {
        // Read before taking the lock, so waiting for a reader such as report does not delay the
        // arrival time.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock {into.mutex};
        if (into.items.empty()) {
          into.first = now;
        }
        into.last = now;
        into.items.emplace_back(datagram.begin(), datagram.end());
      };
    };
    // Both receivers exist before the first ping, so media sent in answer to it has a place to
    // arrive.
    video_receiver = std::make_unique<udp_receiver_t>(keep(video));
    audio_receiver = std::make_unique<udp_receiver_t>(keep(audio));
    reach("ping");
    ping_media();
    return true;
  }

  // Runs OPTIONS, DESCRIBE, three SETUPs, ANNOUNCE and PLAY in that order, and stops at the first
  // refusal with the reason in failure. The RTSP client is local, so it lasts only as long as this
  // call.
  bool stream_session_t::handshake(const std::string &session_url) {
    const auto endpoint = split_session_url(session_url);
    if (!endpoint) {
      failure = "launch gave no session URL [" + session_url + "]";
      return false;
    }
    const bool encrypted = session_url.starts_with("rtspenc://");
    // A mismatch fails in both directions: an encrypted URL that was not asked for is refused just
    // like a plain one where encryption was wanted.
    if (encrypted != request.encrypted_rtsp) {
      failure = "session URL [" + session_url + "] is not of the scheme asked";
      return false;
    }
    rtsp_client_t rtsp {endpoint->first, endpoint->second, encrypted ? std::optional {launch.key()} : std::nullopt};
    reach("options");
    if (rtsp.options().status != 200) {
      failure = "RTSP OPTIONS refused";
      return false;
    }
    reach("describe");
    if (rtsp.describe().status != 200) {
      failure = "RTSP DESCRIBE refused";
      return false;
    }
    reach("setup");
    const auto audio_setup = rtsp.setup("audio");
    const auto video_setup = rtsp.setup("video");
    const auto control_setup = rtsp.setup("control");
    if (audio_setup.status != 200 || video_setup.status != 200 || control_setup.status != 200) {
      failure = "RTSP SETUP refused";
      return false;
    }
    audio_port = server_port_of(audio_setup.header("Transport"));
    video_port = server_port_of(video_setup.header("Transport"));
    control_port = server_port_of(control_setup.header("Transport"));
    // A stock client leaves ping_payload empty and connect_data at 0, and start and ping_media
    // pass those values on unchanged.
    if (!request.stock_client) {
      // The payload from the video SETUP serves for both media ports; ping_media sends the same
      // one to audio.
      ping_payload = video_setup.header("X-LV-Ping-Payload");
      connect_data = static_cast<std::uint32_t>(std::strtoul(control_setup.header("X-LV-Connect-Data").c_str(), nullptr, 10));
    }

    const int encryption = request.encrypted_media ? (control_encryption | video_encryption | audio_encryption) : 0;
    // Attributes set from the request. Equal minimum and maximum bitrates ask for a constant rate,
    // and the refresh rate is in hundredths, so 60 fps is sent as 6000.
    std::vector<std::pair<std::string, std::string>> overrides {
      {"x-nv-video[0].clientViewportWd", std::to_string(request.width)},
      {"x-nv-video[0].clientViewportHt", std::to_string(request.height)},
      {"x-nv-video[0].maxFPS", std::to_string(request.fps)},
      {"x-nv-video[0].clientRefreshRateX100", std::to_string(request.fps * 100)},
      {"x-nv-video[0].packetSize", std::to_string(request.packet_size)},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", std::to_string(request.bitrate_kbps)},
      {"x-nv-vqos[0].bw.minimumBitrateKbps", std::to_string(request.bitrate_kbps)},
      {"x-ml-video.configuredBitrateKbps", std::to_string(request.bitrate_kbps)},
      {"x-nv-clientSupportHevc", request.hevc ? "1" : "0"},
      {"x-nv-vqos[0].bitStreamFormat", request.hevc ? "1" : "0"},
      {"x-nv-general.featureFlags", std::to_string(client_feature_flags)},
    };
    if (request.stock_client) {
      // Without the ping payload and connect data it cannot claim to bind by them.
      overrides.emplace_back("x-ml-general.featureFlags", "0");
    } else {
      overrides.emplace_back("x-lv-general.encryptionEnabled", std::to_string(encryption));
    }
    reach("announce");
    const auto announced = rtsp.announce(rtsp_client_t::announce_sdp(overrides));
    if (announced.status != 200) {
      failure = "RTSP ANNOUNCE answered " + announced.status_line;
      return false;
    }
    reach("play");
    if (rtsp.play().status != 200) {
      failure = "RTSP PLAY refused";
      return false;
    }
    return true;
  }

  // Needs both receivers, which it does not check, so it may run only after start has created them
  // and before stop or vanish.
  void stream_session_t::ping_media() {
    video_receiver->ping(video_port, ping_payload);
    audio_receiver->ping(audio_port, ping_payload);
  }

  void stream_session_t::take_host_message(const bytes_t &packet) {
    if (packet.size() < 2) {
      return;
    }
    auto message = packet;
    // A first field of 0x0001 marks an envelope that has to be opened before its inner type can be
    // read; other packets are taken as they are.
    if (read_u16_le(packet, 0) == encrypted_type) {
      auto opened = control->open(packet);
      // A packet that does not open is dropped without ending the session or recording an error.
      if (!opened) {
        return;
      }
      message = std::move(*opened);
    }
    // The size is tested again because the opened message may be shorter than its envelope.
    if (message.size() >= 2 && read_u16_le(message, 0) == termination_type) {
      termination_seen = true;
      // Type, length, then the 32-bit code, big-endian.
      if (message.size() >= 8) {
        // Bytes 4 to 7 hold the code, so 01 02 03 04 gives 0x01020304. Widening to 32 bits before
        // the shift keeps a high first byte out of the sign bit of an int.
        termination_code = static_cast<std::uint32_t>(message[4]) << 24 | static_cast<std::uint32_t>(message[5]) << 16 | static_cast<std::uint32_t>(message[6]) << 8 | message[7];
      }
    }
  }

  // One pass over the control stream: a ping if due, then at most one incoming packet, waiting up
  // to the timeout for it.
  void stream_session_t::service_control(std::chrono::milliseconds timeout) {
    if (!control || host_disconnected) {
      // Sleeping for the timeout keeps the caller's loop at its usual pace instead of spinning
      // when there is no connection to wait on.
      std::this_thread::sleep_for(timeout);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_control_ping >= control_ping_interval) {
      control->send_enveloped(periodic_ping_type, {});
      last_control_ping = now;
    }
    if (auto packet = control->receive(timeout)) {
      take_host_message(*packet);
    } else if (control->wait_for_disconnect(0ms)) {
      // From here on the control client is left alone: later passes only sleep, and stop skips its
      // disconnect.
      host_disconnected = true;
    }
  }

  bool stream_session_t::receive_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    auto next_ping = std::chrono::steady_clock::now() + media_ping_interval;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= next_ping) {
        ping_media();
        // Advances from the planned time and not from now, so late passes do not add up to a
        // slower ping rate.
        next_ping += media_ping_interval;
      }
      // Short waits let the loop notice the deadline, a due ping or the end of the session soon,
      // at the cost of overrunning the duration by up to about one wait.
      service_control(20ms);
      if (terminated_by_host()) {
        return false;
      }
    }
    return true;
  }

  // Works in slices of 50 ms, so control traffic is still serviced while waiting, and the limit
  // can be passed by about one slice. If the host ends the session during a slice, the result is
  // false even if a datagram arrived in it.
  bool stream_session_t::wait_for_first_video(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (video_datagrams_received() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (!receive_for(50ms)) {
        return false;
      }
    }
    return video_datagrams_received() > 0;
  }

  bool stream_session_t::send_input(const bytes_t &input_packet) {
    // Without a control connection, before start or after stop, this returns false instead of
    // touching a null pointer. The two senders below follow the same rule.
    return control && control->send_enveloped(input_data_type, input_packet);
  }

  bool stream_session_t::send_control_packet(const bytes_t &packet) {
    return control && control->send_raw(packet);
  }

  std::size_t stream_session_t::video_datagrams_received() const {
    // The receiver may be appending at this moment, so even reading the size takes the lock; the
    // mutex is mutable to allow that in a const method.
    std::lock_guard lock {video.mutex};
    return video.items.size();
  }

  bool stream_session_t::request_idr() {
    return control && control->send_enveloped(request_idr_type, {});
  }

  // Says goodbye only if the host has not disconnected first. The stored datagrams are kept, so
  // report still works afterwards.
  void stream_session_t::stop() {
    if (control && !host_disconnected) {
      control->disconnect();
    }
    control.reset();
    video_receiver.reset();
    audio_receiver.reset();
  }

  // Abandons the control connection and then clears the pointer, so that the destructor's call to
  // stop finds nothing to disconnect and sends no goodbye.
  void stream_session_t::vanish() {
    video_receiver.reset();
    audio_receiver.reset();
    if (control) {
      control->abandon();
    }
    control.reset();
  }

  // Rebuilds from the stored datagrams with new reassemblers and does not alter them, so it can be
  // called again, for example after more reception.
  stream_report_t stream_session_t::report() const {
    stream_report_t report;
    const auto media_key = as_key(launch.key());
    video_reassembler_t frames_in {request.packet_size, request.encrypted_media ? std::optional {media_key} : std::nullopt};
    // The id is kept as decimal text; stoul throws if it does not begin with a number.
    audio_reassembler_t audio_in {media_key, static_cast<std::uint32_t>(std::stoul(launch.rikeyid))};
    {
      const auto &guarded = video;
      std::lock_guard lock {guarded.mutex};
      report.video_datagrams = guarded.items.size();
      // With no datagram both times still have their default value, so the span is zero.
      report.video_seconds = std::chrono::duration<double>(guarded.last - guarded.first).count();
      // The lock is held while the datagrams are fed in, so a receiver that is still running waits
      // until this is done. The slower decoding comes after both locks are released.
      for (const auto &datagram : guarded.items) {
        frames_in.add(datagram);
      }
    }
    {
      const auto &guarded = audio;
      std::lock_guard lock {guarded.mutex};
      report.audio_datagrams = guarded.items.size();
      for (const auto &datagram : guarded.items) {
        audio_in.add(datagram);
      }
    }
    const auto frames = frames_in.frames();
    report.frames_received = static_cast<int>(frames.size());
    std::optional<std::uint32_t> previous_index;
    std::vector<double> latencies_ms;
    for (const auto &frame : frames) {
      // The header states it in tenths of a millisecond.
      latencies_ms.push_back(frame.processing_latency / 10.0);
      report.frames_complete += frame.complete ? 1 : 0;
      // Indexes 5 then 8 add 2 to the gaps. Only holes between received frames count, and a frame
      // that arrived incomplete is not a gap.
      if (previous_index && frame.frame_index > *previous_index + 1) {
        report.frame_index_gaps += static_cast<int>(frame.frame_index - *previous_index - 1);
      }
      previous_index = frame.frame_index;
    }
    if (!latencies_ms.empty()) {
      std::sort(latencies_ms.begin(), latencies_ms.end());
      // Takes the element at half the size, so with an even count it is the upper of the two
      // middle values: the third of four.
      report.processing_latency_p50_ms = latencies_ms[latencies_ms.size() / 2];
      // For 200 frames this is index 198, the second largest. With 100 frames or fewer it is
      // simply the largest latency.
      report.processing_latency_p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    }
    decode_video(frames, request.hevc, report);
    decode_audio(audio_in.packets(), report);
    // At most five entries come from each reassembler, so a badly damaged session does not flood
    // the report; they follow anything the decoders already added.
    for (const auto *problems : {&frames_in.problems, &audio_in.problems}) {
      for (std::size_t at = 0; at < problems->size() && at < 5; ++at) {
        report.problems.push_back((*problems)[at]);
      }
    }
    return report;
  }
}  // namespace test_support
