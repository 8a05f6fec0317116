/**
 * @file src/stream/rtsp_server.h
 * @brief The RTSP server: the listening socket, the dispatch of each
 *        connection's one request to its command, the pending launch with its
 *        time-out, and the set of streaming sessions with their reaping.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/core/thread_safe.h"
#include "src/net/network.h"
#include "src/stream/rtsp.h"
#include "src/stream/rtsp_connection.h"
#include "src/stream/session.h"

namespace rtsp_stream {
  class rtsp_server_t;

  /** One command's handler; it answers through `respond`. Runs on the handler thread. */
  using cmd_func_t = std::function<void(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req)>;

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

    void post_launch_session(launch_session_ptr launch_session);
    void drop_launch_session(std::uint32_t launch_session_id);
    int live_session_count();

    /** Join and remove the sessions that are stopping; the caller holds `session_mutex`. */
    void reap_stopping_sessions();

    /** The pending launch; read and changed only under the event's own lock. */
    safe::event_t<launch_session_ptr> pending_launch;
    std::unordered_map<std::string_view, cmd_func_t> commands;
    std::set<std::shared_ptr<stream::session_t>> sessions;
    std::mutex session_mutex;
    boost::asio::io_context io_context;
    tcp::acceptor acceptor {io_context};
    boost::asio::steady_timer launch_expiry {io_context};
    std::shared_ptr<socket_t> accept_socket;

  private:
    void accept_next();
    /** Whether the connection comes from the address that launched. */
    static bool is_launching_client(const tcp::socket &sock, const launch_session_t &launch_session);

    boost::asio::steady_timer accept_retry {io_context};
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
