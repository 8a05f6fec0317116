/**
 * @file src/stream/rtsp_server.h
 * @brief The RTSP server: the listening socket, the dispatch of each
 *        connection's one request to its command, the pending launch with its
 *        time-out, and the set of streaming sessions with their reaping.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/core/rate_limited_log.h"
#include "src/core/thread_safe.h"
#include "src/net/network.h"
#include "src/stream/rtsp.h"
#include "src/stream/rtsp_connection.h"
#include "src/stream/session.h"

namespace rtsp_stream {
  class rtsp_server_t;

  /** Time a connection has for its whole request, as the HTTP servers give a request's header. */
  inline constexpr std::chrono::milliseconds default_request_timeout {5000};
  /** How long accepting rests after a failed accept, so a lasting fault does not spin. */
  inline constexpr std::chrono::milliseconds default_accept_retry_delay {100};
  /** Connections one address may hold open at once; a client opens one per request. */
  inline constexpr std::size_t max_connections_per_address = 8;
  /**
   * Streaming sessions the host runs at once. Each encodes the display on
   * its own (a software encoder takes cores) and holds its own threads, so
   * a few viewers fit and a client that starts sessions without end does not.
   */
  inline constexpr std::size_t max_live_sessions = 4;

  /** The places of the session set as one client sees them. */
  struct taken_places_t {
    /** The client's own sessions, which its next session ends. */
    std::vector<std::shared_ptr<stream::session_t>> of_the_client;
    /** Sessions of other clients, which count against `max_live_sessions`. */
    std::size_t by_others = 0;
  };

  /** One command's handler; it answers through `respond`. Runs on the handler thread. */
  using cmd_func_t = std::function<void(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req)>;

  /** The open connections of each address, bounded by `max_connections_per_address`. */
  class connection_counter_t {
  public:
    /** A place for one more connection from the address, held as long as the connection lives; empty when the address holds its most. */
    std::shared_ptr<void> admit(const boost::asio::ip::address &address);

  private:
    class place_t;

    void release(const boost::asio::ip::address &address);

    std::mutex mutex;
    std::map<boost::asio::ip::address, std::size_t> open;
  };

  class rtsp_server_t {
  public:
    rtsp_server_t() = default;
    /** Stops and joins every session first. */
    ~rtsp_server_t();

    rtsp_server_t(const rtsp_server_t &) = delete;
    rtsp_server_t &operator=(const rtsp_server_t &) = delete;

    /** Opens, binds and listens, then starts accepting. @return 0, or -1 with `ec` set. */
    int bind(net::af_e af, std::uint16_t port, boost::system::error_code &ec);

    void handle_accept(const boost::system::error_code &ec);

    /** A name registered twice keeps its first handler. */
    void register_command(std::string_view name, cmd_func_t handler);

    /** Stop, join and remove every session. */
    void clear();

    /** Drops the pending launch with this id when its time is up; a cancelled wait does nothing. */
    void on_launch_timeout(const boost::system::error_code &ec, std::uint32_t launch_session_id);

    /** Runs the request's command (404 when unknown), then shuts the connection down. */
    void dispatch_message(tcp::socket &sock, launch_session_ptr session, msg_t msg);

    /** See `rtsp_stream::launch_pending_for_another_client`. */
    bool launch_pending_for_another_client(const std::string &client_identity);
    /** See `rtsp_stream::post_launch_session`. */
    bool post_launch_session(launch_session_ptr launch_session);
    void drop_launch_session(std::uint32_t launch_session_id);
    void clear_pending_launch();
    int live_session_count();

    /** Join and remove the sessions that are stopping; the caller holds `session_mutex`. */
    void reap_stopping_sessions();

    /** The places taken by sessions that are not stopping, seen by this client; the caller holds `session_mutex`. */
    taken_places_t taken_places(const std::string &client_identity) const;

    /** See `rtsp_stream::has_session_place_for`. */
    bool has_session_place_for(const std::string &client_identity);

    /** An ANNOUNCE beyond its launch's one session; made anew by every `bind`. */
    std::optional<logging::rate_limited_log_t> second_announce_log;
    /** An ANNOUNCE refused at `max_live_sessions`; made anew by every `bind`. */
    std::optional<logging::rate_limited_log_t> session_cap_log;

    /** The pending launch; read and changed only under the event's own lock. */
    safe::event_t<launch_session_ptr> pending_launch;
    std::unordered_map<std::string_view, cmd_func_t> commands;
    std::set<std::shared_ptr<stream::session_t>> sessions;
    std::mutex session_mutex;
    /** Outlives the I/O context, whose pending reads hold the connections' places. */
    connection_counter_t connections;
    boost::asio::io_context io_context;
    tcp::acceptor acceptor {io_context};
    boost::asio::steady_timer launch_expiry {io_context};
    std::shared_ptr<socket_t> accept_socket;
    /** Set only while the server is stopped. */
    std::chrono::milliseconds request_timeout = default_request_timeout;
    /** Set only while the server is stopped. */
    std::chrono::milliseconds accept_retry_delay = default_accept_retry_delay;

  private:
    void accept_next();
    /** Gives the connection a place under its address's cap; false (logged, rate-limited) when there is none. */
    bool admit(socket_t &connection);
    /** Whether the connection comes from the address that launched. */
    static bool is_launching_client(const tcp::socket &sock, const launch_session_t &launch_session);

    boost::asio::steady_timer accept_retry {io_context};
    /** Made anew by every `bind`, so each run of the server starts with a clean count. */
    std::optional<logging::rate_limited_log_t> accept_error_log;
    std::optional<logging::rate_limited_log_t> refused_connection_log;
  };

  /** The process's one RTSP server. */
  extern rtsp_server_t global_server;

  /** The I/O thread "rtsp::handler": runs every connection and command, and reaps stopping sessions. */
  void handler_thread(rtsp_server_t &server);

  void handle_options(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req);
  void handle_describe(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req);
  void handle_setup(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req);
  void handle_play(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req);
  void handle_announce(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req);
}  // namespace rtsp_stream
