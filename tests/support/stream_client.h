/**
 * @file tests/support/stream_client.h
 * @brief A whole GameStream client session against a running host: launch
 *        over HTTPS, the RTSP handshake (plain or encrypted), the ENet
 *        control connection with encrypted control messages, UDP pings from
 *        the client's own ports, video and audio reception with FEC rebuild
 *        and decryption, then decoding with libavcodec and libopus.
 *
 * Composes the protocol pieces of the test support (gamestream_client,
 * rtsp_client, control_client, media_receiver), each written independently
 * of the host's code. The datagrams are kept as they arrive and rebuilt and
 * decoded once the session's reception ends.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/control_client.h"
#include "tests/support/gamestream_client.h"
#include "tests/support/media_receiver.h"

namespace test_support {
  /** What the client asks of the host. */
  struct stream_request_t {
    int width = 1280;
    int height = 720;
    int fps = 60;
    int bitrate_kbps = 10000;
    int packet_size = 1392;
    bool hevc = false;
    /** "corever=1" on the launch: the host then answers with an "rtspenc://" URL. */
    bool encrypted_rtsp = false;
    /** The video, audio and control encryption flags in ANNOUNCE. */
    bool encrypted_media = false;
    /** "/resume" instead of "/launch": joins the application that runs. */
    bool resume = false;
    /**
     * As a stock client that knows none of this host's own extensions: it
     * ignores the ping payload and connect data of SETUP (pinging with
     * "PING" and connecting with data 0) and sends no "x-lv-" attribute.
     */
    bool stock_client = false;
  };

  /** What one session delivered, after rebuilding and decoding. */
  struct stream_report_t {
    std::size_t video_datagrams = 0;
    std::size_t audio_datagrams = 0;
    int frames_received = 0;
    int frames_complete = 0;
    int frames_decoded = 0;
    int frames_moving = 0;
    /** Frame indexes missing between the first and the last frame received. */
    int frame_index_gaps = 0;
    bool first_frame_key = false;
    int width = 0;
    int height = 0;
    int audio_packets = 0;
    int audio_packets_missing = 0;
    double left_hz = 0;
    double right_hz = 0;
    double left_level = 0;
    double right_level = 0;
    /** Capture to packetiser per frame, as the frame headers state it. */
    double processing_latency_p50_ms = 0;
    double processing_latency_p99_ms = 0;
    /** Seconds from the first to the last video datagram. */
    double video_seconds = 0;
    /** What the reassemblers found wrong in the datagrams, first few. */
    std::vector<std::string> problems;
    /** Decoded frames per second over `video_seconds`. */
    double decoded_fps() const;
    /** The figures in fixed lines: "video: ...", "fps: ...", "audio: ...", "latency: ...". */
    std::string summary() const;
  };

  /**
   * @brief One streaming session of a paired client. Not thread-safe: one
   *        thread drives it; the UDP receivers hand datagrams over under a
   *        lock of their own.
   */
  class stream_session_t {
  public:
    stream_session_t(gamestream_client_t &client, stream_request_t request);
    ~stream_session_t();

    stream_session_t(const stream_session_t &) = delete;
    stream_session_t &operator=(const stream_session_t &) = delete;

    /**
     * Launches (or resumes) application `app_id`, runs the RTSP handshake, connects the
     * control stream and pings the media ports. False, with the reason in
     * `failure`, at the first step that does not work.
     */
    bool start(const std::string &app_id);

    /**
     * Keeps the session going for `duration`: services the control
     * connection, sends its periodic pings and repeats the UDP pings.
     * Returns early, false, when the host ends the session.
     */
    bool receive_for(std::chrono::milliseconds duration);

    /** Keeps the session going until the first video datagram arrives; false when none came within `limit`. */
    bool wait_for_first_video(std::chrono::milliseconds limit);

    /** Sends one client input packet over the control stream, enveloped. */
    bool send_input(const bytes_t &input_packet);

    /** Any bytes as one reliable packet on the control connection, as they stand. */
    bool send_control_packet(const bytes_t &packet);

    /** Video datagrams received so far. */
    std::size_t video_datagrams_received() const;

    /** Asks the host for a key frame. */
    bool request_idr();

    /** Disconnects the control stream and stops the UDP receivers. */
    void stop();

    /** Stops pinging and servicing without a goodbye, as a client that vanished. */
    void vanish();

    /** Rebuilds and decodes what arrived. */
    stream_report_t report() const;

    /** True once the host sent the termination message or disconnected the control stream. */
    bool terminated_by_host() const {
      return termination_seen || host_disconnected;
    }

    /** The termination message's code; none when none came. */
    std::optional<std::uint32_t> termination_code;

    /** The step that failed in `start`, with what the host said. */
    std::string failure;

    /**
     * Called by `start` with the name of each step it is about to take
     * (`start_steps`), so a test can act at a chosen moment of the start-up.
     */
    std::function<void(std::string_view step)> on_step;

    /** The ports the host gave in SETUP. */
    std::uint16_t video_port = 0;
    std::uint16_t audio_port = 0;
    std::uint16_t control_port = 0;

    /** The session key of the launch. */
    std::string key() const;

  private:
    void reach(std::string_view step) const;
    bool handshake(const std::string &session_url);
    void ping_media();
    void service_control(std::chrono::milliseconds timeout);
    void take_host_message(const bytes_t &packet);

    gamestream_client_t &client;
    stream_request_t request;
    launch_arguments_t launch;
    std::string ping_payload;
    std::uint32_t connect_data = 0;
    std::unique_ptr<control_client_t> control;

    struct datagrams_t {
      mutable std::mutex mutex;
      std::vector<bytes_t> items;
      std::chrono::steady_clock::time_point first;
      std::chrono::steady_clock::time_point last;
    };

    datagrams_t video;
    datagrams_t audio;
    std::unique_ptr<udp_receiver_t> video_receiver;
    std::unique_ptr<udp_receiver_t> audio_receiver;
    std::chrono::steady_clock::time_point last_control_ping;
    bool termination_seen = false;
    bool host_disconnected = false;
  };

  /** The steps of `stream_session_t::start`, in order, as `on_step` names them. */
  inline constexpr std::string_view start_steps[] = {
    "launch", "options", "describe", "setup", "announce", "play", "control", "ping",
  };

  /** The id of the application called `name` in an /applist reply; empty when absent. */
  std::string app_id_of(const xml_reply_t &applist, const std::string &name);

  /** A client input packet for a key press or release (Windows virtual key code). */
  bytes_t keyboard_input_packet(bool down, std::uint16_t key_code);

  /** A client input packet for a relative mouse move. */
  bytes_t mouse_move_input_packet(std::int16_t delta_x, std::int16_t delta_y);
}  // namespace test_support
