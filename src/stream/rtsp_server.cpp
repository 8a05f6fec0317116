/**
 * @file src/stream/rtsp_server.cpp
 * @brief The RTSP server's threads, accepting, dispatch, pending launch and sessions.
 */
#include "src/stream/rtsp_server.h"

#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/platform/common.h"

namespace rtsp_stream {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;

  // Accepts RTSP connections for the one pending launch and hands their requests to the registered
  // command handlers. start() registers the commands, binds, and runs a handler thread that drives
  // the io_context and reaps stopping sessions between its steps. Each accepted connection must
  // match the pending launch's client address and find a place under the per-address cap before it
  // is read. The session list is shared with other threads under session_mutex, while timer work
  // from those threads is posted to the io_context. The free functions at the end forward to this
  // one server.
  rtsp_server_t global_server;

  namespace {
    /** How often the handler thread looks for stopping sessions while any exist. */
    constexpr auto reap_interval = 500ms;
    constexpr int listen_backlog = 4096;

    // The error_code overload keeps a failing close from throwing into the accept handler.
    void close_quietly(tcp::socket &sock) {
      boost::system::error_code ec;
      sock.close(ec);
    }

    /** Whether two launches come from one client: the same certificate, wherever it connects from. */
    bool same_client(const launch_session_t &a, const launch_session_t &b) {
      return a.client_identity == b.client_identity;
    }
  }  // namespace

  /** One connection's place: given back when the last owner lets go. */
  class connection_counter_t::place_t {
  public:
    place_t(connection_counter_t &counter, const asio::ip::address &address):
        counter {counter},
        address {address} {}

    // Runs when the connection drops its admission pointer, on whichever thread that happens. The
    // counter is held by reference and has to outlive the places it gave out.
    ~place_t() {
      counter.release(address);
    }

    place_t(const place_t &) = delete;
    place_t &operator=(const place_t &) = delete;

  private:
    connection_counter_t &counter;
    const asio::ip::address address;
  };

  // Returns null when the address is at its cap. The result is a shared_ptr<void>, so the
  // connection can hold its place without knowing the type; the destructor of place_t still runs
  // at the end.
  std::shared_ptr<void> connection_counter_t::admit(const asio::ip::address &address) {
    {
      std::lock_guard lock {mutex};
      auto &count = open[address];
      if (count >= max_connections_per_address) {
        return nullptr;
      }
      ++count;
    }
    return std::make_shared<place_t>(*this, address);
  }

  void connection_counter_t::release(const asio::ip::address &address) {
    std::lock_guard lock {mutex};
    auto found = open.find(address);
    // The entry goes with its last connection, so the map does not grow with each address that
    // ever connected.
    if (found != open.end() && --found->second == 0) {
      open.erase(found);
    }
  }

  rtsp_server_t::~rtsp_server_t() {
    clear();
  }

  int rtsp_server_t::bind(net::af_e af, std::uint16_t port, boost::system::error_code &ec) {
    // A stopped io_context runs no handlers until it is restarted, which matters when the server
    // is bound again after start() has stopped it.
    io_context.restart();
    const bool both = af == net::af_e::BOTH;
    acceptor.open(both ? tcp::v6() : tcp::v4(), ec);
    if (ec) {
      return -1;
    }
    if (both) {
      // Must come before the bind: it lets the one IPv6 socket take IPv4 clients as well.
      acceptor.set_option(asio::ip::v6_only {false}, ec);
      if (ec) {
        return -1;
      }
    }
    // Allows binding the port again while connections of an earlier run still linger in the
    // system.
    acceptor.set_option(tcp::acceptor::reuse_address {true}, ec);
    if (ec) {
      return -1;
    }
    const auto bind_address = net::get_bind_address(af);
    auto address = asio::ip::make_address(bind_address, ec);
    if (ec) {
      BOOST_LOG(error) << "Invalid bind address: " << bind_address << " - " << ec.message();
      return -1;
    }
    acceptor.bind(tcp::endpoint {address, port}, ec);
    if (ec) {
      return -1;
    }
    acceptor.listen(listen_backlog, ec);
    if (ec) {
      return -1;
    }
    // These logs have to exist before accept_next() arms the first accept, because handle_accept()
    // and admit() dereference them unchecked.
    accept_error_log.emplace(error, "Couldn't accept incoming connections: ", logging::repeated_failure_log_interval, host_clock::now);
    refused_connection_log.emplace(warning, "RTSP: connection refused, its address holds its most connections: ", logging::repeated_failure_log_interval, host_clock::now);
    second_announce_log.emplace(error, "ANNOUNCE refused: ", logging::repeated_failure_log_interval, host_clock::now);
    session_cap_log.emplace(warning, "ANNOUNCE refused, the host streams its most sessions [" + std::to_string(max_live_sessions) + "]: client ", logging::repeated_failure_log_interval, host_clock::now);
    accept_next();
    return 0;
  }

  void rtsp_server_t::accept_next() {
    // The connection is created before its client arrives, as async_accept needs a socket to fill.
    // accept_socket keeps it alive until handle_accept() takes it over, so one accept is pending
    // at a time.
    accept_socket = std::make_shared<socket_t>(io_context, [this](tcp::socket &sock, launch_session_ptr session, msg_t msg) {
      dispatch_message(sock, std::move(session), std::move(msg));
    });
    acceptor.async_accept(accept_socket->sock, [this](const boost::system::error_code &ec) {
      handle_accept(ec);
    });
  }

  bool rtsp_server_t::is_launching_client(const tcp::socket &sock, const launch_session_t &launch_session) {
    // A launch without a recorded address takes a connection from anywhere.
    if (launch_session.client_address.empty()) {
      return true;
    }
    boost::system::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    // When the peer's address can't be read, the match fails and handle_accept() closes the
    // connection.
    if (ec) {
      return false;
    }
    try {
      return net::address_text(remote.address()) == launch_session.client_address;
    } catch (const std::exception &e) {
      BOOST_LOG(warning) << "RTSP: the client's address has no text form: " << e.what();
      return false;
    }
  }

  void rtsp_server_t::handle_accept(const boost::system::error_code &ec) {
    // The accept was cancelled, as when the acceptor closes, so nothing is armed again.
    if (ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      // One failed accept (out of descriptors, a connection reset early) must not close the door for good.
      accept_error_log->occurred(ec.message());
      // Waiting keeps a lasting failure, such as having no free descriptors, from turning into a
      // busy loop of failing accepts.
      accept_retry.expires_after(accept_retry_delay);
      accept_retry.async_wait([this](const boost::system::error_code &wait_error) {
        if (!wait_error) {
          accept_next();
        }
      });
      return;
    }

    // Moved out first, because accept_next() puts a fresh connection into accept_socket at the end
    // of this method.
    auto connection = std::move(accept_socket);
    // Only looked at, not taken: a connection carries a single request, so the client's following
    // connections need to find the same launch here.
    auto launch_session = pending_launch.peek(0ms);
    if (!launch_session) {
      BOOST_LOG(debug) << "No pending session for incoming RTSP connection";
      close_quietly(connection->sock);
    } else if (!is_launching_client(connection->sock, *launch_session)) {
      BOOST_LOG(debug) << "RTSP connection from another address than the launching client's";
      close_quietly(connection->sock);
    } else if (!admit(*connection)) {
      close_quietly(connection->sock);
    } else {
      connection->launch_session = std::move(launch_session);
      // The deadline is set before the first read, so a client that connects and sends nothing
      // does not hold its place for good.
      connection->close_after(request_timeout);
      connection->read();
    }
    accept_next();
  }

  bool rtsp_server_t::admit(socket_t &connection) {
    boost::system::error_code ec;
    const auto remote = connection.sock.remote_endpoint(ec);
    if (ec) {
      return false;
    }
    const auto address = net::unmap_v4_address(remote.address());
    // The place is stored in the connection itself, so it is given back however the connection
    // ends.
    connection.admission = connections.admit(address);
    if (!connection.admission) {
      refused_connection_log->occurred(address.to_string());
      return false;
    }
    return true;
  }

  void rtsp_server_t::register_command(std::string_view name, cmd_func_t handler) {
    // emplace leaves an existing entry alone, so the first handler registered under a name stays.
    commands.emplace(name, std::move(handler));
  }

  void rtsp_server_t::clear() {
    // Held while the sessions are joined, so other users of the list wait until it is empty.
    std::lock_guard lock {session_mutex};
    for (auto it = sessions.begin(); it != sessions.end();) {
      stream::session::stop(**it);
      stream::session::join(**it);
      it = sessions.erase(it);
    }
  }

  // The caller must hold session_mutex; this method does not lock. Sessions in other states are
  // left running.
  void rtsp_server_t::reap_stopping_sessions() {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (stream::session::state(**it) != stream::session::state_e::STOPPING) {
        ++it;
        continue;
      }
      stream::session::stop(**it);
      stream::session::join(**it);
      it = sessions.erase(it);
    }
  }

  // Splits the live sessions into the client's own, returned as a list, and a count of the others.
  // The caller must hold session_mutex.
  taken_places_t rtsp_server_t::taken_places(const std::string &client_identity) const {
    taken_places_t places;
    for (const auto &listed : sessions) {
      // A stopping session is about to be reaped and holds no place.
      if (stream::session::state(*listed) == stream::session::state_e::STOPPING) {
        continue;
      }
      if (listed->launch_session->client_identity == client_identity) {
        places.of_the_client.push_back(listed);
      } else {
        ++places.by_others;
      }
    }
    return places;
  }

  bool rtsp_server_t::has_session_place_for(const std::string &client_identity) {
    std::lock_guard lock {session_mutex};
    // The client's own sessions do not count against it. If the cap were 2 and both places were
    // taken, one of them by this client, by_others would be 1 and the answer true.
    return taken_places(client_identity).by_others < max_live_sessions;
  }

  int rtsp_server_t::live_session_count() {
    std::lock_guard lock {session_mutex};
    // Stopping sessions are joined and removed first, so they are not counted; the call may
    // therefore block for as long as those joins take.
    reap_stopping_sessions();
    return static_cast<int>(sessions.size());
  }

  void rtsp_server_t::on_launch_timeout(const boost::system::error_code &ec, std::uint32_t launch_session_id) {
    // The wait was cancelled, by a dropped launch or by a newer one that set the timer again.
    if (ec) {
      return;
    }
    // A launch posted after this wait was armed has its own time-out.
    auto expired = pending_launch.pop_if([launch_session_id](const launch_session_ptr &pending) {
      return pending->session_id == launch_session_id;
    });
    if (expired) {
      BOOST_LOG(debug) << "Event timeout: " << logging::client_text_in_brackets(expired->client_uniqueid);
    }
  }

  bool rtsp_server_t::launch_pending_for_another_client(const std::string &client_identity) {
    auto pending = pending_launch.peek(0ms);
    return pending && pending->client_identity != client_identity;
  }

  bool rtsp_server_t::post_launch_session(launch_session_ptr launch_session) {
    // Copied now, since launch_session is moved away before the log line and the timer need the
    // id.
    const auto id = launch_session->session_id;
    // Read on the launching thread, before the launch is handed over: the
    // handler thread never reads the configuration, which is not its own.
    const auto expiry = config::stream.ping_timeout;
    // A client that launches again has given up on its earlier launch.
    pending_launch.pop_if([&](const launch_session_ptr &pending) {
      return same_client(*pending, *launch_session);
    });
    // This call settles which launch is pending: if another client's is there, it stays and the
    // caller gets false.
    if (!pending_launch.set_if_empty(std::move(launch_session))) {
      BOOST_LOG(warning) << "Another client's launch is pending; launch session [" << id << "] is refused";
      return false;
    }
    // The timer belongs to the handler thread; arming it there serialises it with its completion.
    asio::post(io_context, [this, id, expiry] {
      // Setting a new expiry cancels the wait of an earlier launch, which on_launch_timeout() then
      // ignores by its error code.
      launch_expiry.expires_after(expiry);
      launch_expiry.async_wait([this, id](const boost::system::error_code &ec) {
        on_launch_timeout(ec, id);
      });
    });
    return true;
  }

  void rtsp_server_t::drop_launch_session(std::uint32_t launch_session_id) {
    std::uint32_t pending_id = 0;
    auto dropped = pending_launch.pop_if([&](const launch_session_ptr &pending) {
      // Noted even when the id does not match, so that a mismatch can be told from an empty slot,
      // where pending_id stays 0.
      pending_id = pending->session_id;
      return pending_id == launch_session_id;
    });
    if (dropped) {
      asio::post(io_context, [this] {
        launch_expiry.cancel();
      });
      return;
    }
    if (pending_id != 0) {
      BOOST_LOG(error) << "Attempted to clear unexpected session: " << launch_session_id << " vs " << pending_id;
    }
  }

  void rtsp_server_t::clear_pending_launch() {
    auto dropped = pending_launch.pop_if([](const launch_session_ptr &) {
      return true;
    });
    if (dropped) {
      asio::post(io_context, [this] {
        launch_expiry.cancel();
      });
    }
  }

  void rtsp_server_t::dispatch_message(tcp::socket &sock, launch_session_ptr session, msg_t msg) {
    auto command = commands.find(msg->message.request.command);
    if (msg->type != TYPE_REQUEST || command == commands.end()) {
      respond(sock, *session, nullptr, 404, "NOT FOUND", msg->sequence_number, {});
    } else {
      try {
        // The session is passed as a copy of the pointer because the catch block still needs it.
        // The message is moved away, so its sequence number can't be used there and the 400 answer
        // carries number 0.
        command->second(*this, sock, session, std::move(msg));
      } catch (const std::exception &e) {
        BOOST_LOG(warning) << "RTSP " << command->first << ": " << logging::client_text_in_brackets(e.what());
        respond_bad_request(sock, *session);
      }
    }
    boost::system::error_code ec;
    // Ends the exchange after one request, whichever way it was answered. An error is ignored,
    // since the client may already have gone.
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void handler_thread(rtsp_server_t &server) {
    platf::set_thread_name("rtsp::handler");
    auto shutdown_event = mail::hub->event<bool>("shutdown");
    auto broadcast_shutdown_event = mail::hub->event<bool>("broadcast_shutdown");

    // run_one() also marks the io_context stopped when no work is left, which would end this loop.
    // The pending accept, or the retry timer after a failed one, keeps it going.
    while (!shutdown_event->ready() && !server.io_context.stopped()) {
      std::size_t session_count;
      {
        // The lock covers only the count. Holding it across run_one() would shut other threads out
        // of the session list for the whole wait.
        std::lock_guard lock {server.session_mutex};
        session_count = server.sessions.size();
      }
      if (session_count == 0) {
        // Without sessions there is nothing to reap, so the thread sleeps until a handler is ready
        // or the context is stopped. With sessions it wakes after at most 500 ms.
        server.io_context.run_one();
      } else {
        server.io_context.run_one_for(reap_interval);
      }

      if (broadcast_shutdown_event->ready()) {
        // clear() locks session_mutex itself, so the lock is taken only in the other branch.
        server.clear();
      } else {
        std::lock_guard lock {server.session_mutex};
        server.reap_stopping_sessions();
      }
    }
    server.clear();
  }

  void start() {
    platf::set_thread_name("rtsp");
    auto shutdown_event = mail::hub->event<bool>("shutdown");
    auto &server = global_server;

    // Registered before the handler thread starts, which lets dispatch_message() read the table
    // without a lock.
    server.register_command("OPTIONS", handle_options);
    server.register_command("DESCRIBE", handle_describe);
    server.register_command("SETUP", handle_setup);
    server.register_command("ANNOUNCE", handle_announce);
    server.register_command("PLAY", handle_play);

    const auto port = net::offset_port(net::rtsp_port_offset);
    boost::system::error_code ec;
    if (server.bind(net::af_from_string(config::general.address_family), port, ec) != 0) {
      BOOST_LOG(fatal) << "Couldn't bind RTSP server to port [" << port << "], " << ec.message();
      boost::system::error_code close_error;
      // A failed bind may leave the acceptor open. Raising the shutdown event afterwards tells
      // whoever waits on it that the server did not come up.
      server.acceptor.close(close_error);
      shutdown_event->set(true);
      return;
    }

    std::thread handler {handler_thread, std::ref(server)};
    // Holds this thread until shutdown is signalled; the handler thread does the serving
    // meanwhile.
    shutdown_event->peek();

    // The handler thread owns every I/O object: stop it before the acceptor and timers are touched here.
    server.io_context.stop();
    handler.join();
    server.acceptor.close(ec);
    server.accept_socket.reset();
    server.launch_expiry.cancel();
    server.clear();
  }

  bool launch_pending_for_another_client(const std::string &client_identity) {
    return global_server.launch_pending_for_another_client(client_identity);
  }

  bool has_session_place_for(const std::string &client_identity) {
    return global_server.has_session_place_for(client_identity);
  }

  bool post_launch_session(std::shared_ptr<launch_session_t> launch_session) {
    return global_server.post_launch_session(std::move(launch_session));
  }

  void drop_launch_session(std::uint32_t launch_session_id) {
    global_server.drop_launch_session(launch_session_id);
  }

  void clear_pending_launch() {
    global_server.clear_pending_launch();
  }

  void stop_all_sessions() {
    // Returns once the listed sessions are stopped and joined; a pending launch is not touched.
    global_server.clear();
  }

  int live_session_count() {
    return global_server.live_session_count();
  }
}  // namespace rtsp_stream
