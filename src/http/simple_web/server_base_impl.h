/**
 * @file src/http/simple_web/server_base_impl.h
 * @brief The members of the HTTP server layer, on Asio and Beast.
 *
 * Included only where a kind of server is instantiated: servers.cpp for
 * `Server<HTTP>` and `Server<HTTPS>`, and the file of any server with a
 * socket of its own.
 */
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_set>
// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/http/simple_web/server_base.h"

namespace SimpleWeb {
  template<>
  struct socket_of<HTTP> {
    using type = asio::ip::tcp::socket;
  };

  template<>
  struct socket_of<HTTPS> {
    using type = asio::ssl::stream<asio::ip::tcp::socket>;
  };

  namespace detail {
    /** How long accepting pauses when the system is out of descriptors or memory. */
    constexpr std::chrono::milliseconds accept_retry_delay {100};

    /** Connections refused for their address's cap are logged at most once in this while. */
    constexpr std::chrono::seconds refused_connection_log_interval {10};

    /** Most bytes read and dropped after an error reply, before the connection closes. */
    constexpr std::size_t max_drained_bytes = 1024 * 1024;

    /** Errors of accept that another try at once would only repeat. */
    inline bool is_out_of_resources(const error_code &ec) {
      return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
             ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    }

    /** The transport under a connection: the TCP socket under a TLS stream, else the connection itself. */
    template<class stream_t>
    auto &tcp_socket_of(stream_t &stream) {
      if constexpr (requires { stream.next_layer(); }) {
        return stream.next_layer();
      }
      else {
        return stream;
      }
    }
  }  // namespace detail

  /**
   * Open connections, so that `stop` can close them and the server can keep
   * their number under `max_open_connections`.
   */
  template<class kind>
  struct ServerBase<kind>::Connections {
    std::mutex mutex;
    std::unordered_set<Connection *> open;
    /** Set while the server holds the most connections and does not accept. */
    bool accepting_paused = false;
    /** Set once the cap was logged; cleared when half the connections are gone, so a siege logs once. */
    bool cap_logged = false;
    /** Set by the server: accept again, after a connection closed while paused. */
    std::function<void()> resume_accepting;
    /** Open connections by client address. */
    std::map<asio::ip::address, std::size_t> per_address;
    /** Stamps the start of each wait for a request; a smaller stamp has waited longer. */
    std::uint64_t wait_stamps = 0;
    logging::rate_limited_log_t refused_log {warning, "HTTP server: ", detail::refused_connection_log_interval};
    /** Any client may repeat a request whose handler fails. */
    logging::rate_limited_log_t handler_failure_log {error, "HTTP ", logging::repeated_failure_log_interval, host_clock::now};

    /** The open connection that has waited longest for a request; null when none waits. */
    Connection *longest_waiting() {
      Connection *found = nullptr;
      for (auto *connection : open) {
        if (connection->awaiting_since != 0 && (!found || connection->awaiting_since < found->awaiting_since)) {
          found = connection;
        }
      }
      return found;
    }
  };

  template<class kind>
  class ServerBase<kind>::Acceptor: public asio::ip::tcp::acceptor {
  public:
    using asio::ip::tcp::acceptor::acceptor;

    /** Waits out `detail::accept_retry_delay` after an accept that ran out of resources. */
    asio::steady_timer retry_timer {this->get_executor()};
    /** Whether the warning for the current shortage was logged. */
    bool shortage_logged = false;
  };

  template<class kind>
  class ServerBase<kind>::Parser: public boost::beast::http::request_parser<boost::beast::http::string_body> {};

  template<class kind>
  class ServerBase<kind>::Connection: public std::enable_shared_from_this<Connection> {
  public:
    using socket_type = typename socket_of<kind>::type;

    template<typename... Args>
    Connection(std::shared_ptr<asio::io_context> io_context, std::shared_ptr<ScopeRunner> handler_runner, std::shared_ptr<Connections> connections, Args &&...args):
        io_context(std::move(io_context)),
        handler_runner(std::move(handler_runner)),
        connections(std::move(connections)),
        socket(std::make_unique<socket_type>(std::forward<Args>(args)...)),
        timer(socket->get_executor()) {}

    ~Connection() {
      bool resume = false;
      {
        std::lock_guard lock(connections->mutex);
        connections->open.erase(this);
        release_address_slot();
        resume = connections->accepting_paused && connections->open.size() < max_open_connections;
        if (connections->open.size() <= max_open_connections / 2) {
          connections->cap_logged = false;
        }
        if (resume) {
          connections->accepting_paused = false;
        }
      }
      if (resume && connections->resume_accepting) {
        connections->resume_accepting();
      }
    }

    /** Close the TCP connection under whatever stream layers it has. */
    void close() noexcept {
      error_code ignored;
      socket->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket->lowest_layer().close(ignored);
    }

    /** Close the connection when `timeout` passes before `cancel_timeout`. */
    void set_timeout(std::chrono::milliseconds timeout) noexcept {
      if (timeout == std::chrono::milliseconds::zero()) {
        return;
      }
      timer.expires_after(timeout);
      timer.async_wait([weak = this->weak_from_this()](const error_code &ec) {
        if (ec) {
          return;
        }
        if (auto self = weak.lock()) {
          self->close();
        }
      });
    }

    void cancel_timeout() noexcept {
      timer.cancel();
    }

    /**
     * Send nothing more, then read and drop what the peer still sends until
     * it closes, `timeout` passes or `detail::max_drained_bytes` arrived,
     * and close. A peer still sending a request that was refused early thus
     * reads the reply instead of a reset.
     */
    void close_after_draining(std::chrono::milliseconds timeout) {
      if (timeout == std::chrono::milliseconds::zero()) {
        close();
        return;
      }
      error_code ignored;
      socket->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      set_timeout(timeout);
      drain(std::make_shared<std::array<char, 4096>>(), detail::max_drained_bytes);
    }

    /**
     * While a parked reply waits: reads and drops what the peer sends. When
     * the peer closes or breaks the connection, or sends more than
     * `detail::max_drained_bytes`, closes the connection and calls
     * `on_closed`, unless `stop_watching_for_close` came first. I/O thread only.
     */
    void watch_for_close(std::function<void()> on_closed) {
      peer_closed = std::move(on_closed);
      watch_read(std::make_shared<std::array<char, 4096>>(), detail::max_drained_bytes);
    }

    /** The parked reply goes out: the peer's close is no news any more. I/O thread only. */
    void stop_watching_for_close() noexcept {
      peer_closed = nullptr;
    }

    /** While the connection counts against its client's address: that address. */
    std::optional<asio::ip::address> counted_address;
    /** When it began to wait for a request (a stamp of `Connections::wait_stamps`); 0 while it does not wait. Guarded by the connections' mutex. */
    std::uint64_t awaiting_since = 0;

  private:
    /** Called with the connections' mutex held. */
    void release_address_slot() {
      if (!counted_address) {
        return;
      }
      auto slot = connections->per_address.find(*counted_address);
      if (--slot->second == 0) {
        connections->per_address.erase(slot);
      }
    }

    /** What `watch_for_close` calls; empty when nobody watches. */
    std::function<void()> peer_closed;

    void watch_read(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t budget) {
      socket->async_read_some(asio::buffer(*scratch), [self = this->shared_from_this(), scratch, budget](const error_code &ec, std::size_t size) {
        auto lock = self->handler_runner->continue_lock();
        if (!lock || !self->peer_closed) {
          return;
        }
        if (!ec && size < budget) {
          self->watch_read(scratch, budget - size);
          return;
        }
        self->close();
        auto on_closed = std::exchange(self->peer_closed, nullptr);
        try {
          on_closed();
        } catch (const std::exception &e) {
          BOOST_LOG(error) << "HTTP server: handling a client that hung up failed: " << e.what();
        }
      });
    }

    void drain(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t budget) {
      detail::tcp_socket_of(*socket).async_read_some(asio::buffer(*scratch), [self = this->shared_from_this(), scratch, budget](const error_code &ec, std::size_t size) {
        if (ec || size >= budget) {
          self->cancel_timeout();
          self->close();
          return;
        }
        self->drain(scratch, budget - size);
      });
    }

  public:
    /** Kept alive here, so a response released after its server still finds it. */
    std::shared_ptr<asio::io_context> io_context;
    std::shared_ptr<ScopeRunner> handler_runner;
    std::shared_ptr<Connections> connections;
    std::unique_ptr<socket_type> socket;
    /** Set by the server's client check; every request read afterwards carries it. */
    std::string client_identity;
    boost::beast::flat_buffer read_buffer;
    asio::steady_timer timer;
  };

  template<class kind>
  class ServerBase<kind>::Session {
  public:
    explicit Session(std::shared_ptr<Connection> connection):
        connection(std::move(connection)),
        request(std::make_shared<Request>()) {
      error_code ignored;
      auto remote = this->connection->socket->lowest_layer().remote_endpoint(ignored);
      auto local = this->connection->socket->lowest_layer().local_endpoint(ignored);
      request->remote = Endpoint(remote.address(), remote.port());
      request->local = Endpoint(local.address(), local.port());
      request->client_identity_ = this->connection->client_identity;
    }

    std::shared_ptr<Connection> connection;
    std::shared_ptr<Request> request;
  };

  namespace detail {
    inline asio::ip::tcp::endpoint listen_endpoint(const std::string &address, unsigned short port) {
      if (address.empty()) {
        return {asio::ip::tcp::v6(), port};
      }
      return {asio::ip::make_address(address), port};
    }
  }  // namespace detail

  template<class kind>
  ServerBase<kind>::ServerBase(unsigned short port):
      config(port),
      handler_runner(std::make_shared<ScopeRunner>()),
      connections(std::make_shared<Connections>()) {
    // Runs where the connection is released, on any thread.
    connections->resume_accepting = [this, runner = handler_runner]() {
      auto lock = runner->continue_lock();
      if (!lock) {
        return;
      }
      asio::post(*io_service, [this, runner]() {
        auto lock = runner->continue_lock();
        if (!lock || !acceptor || !acceptor->is_open()) {
          return;
        }
        accept();
      });
    };
  }

  template<class kind>
  ServerBase<kind>::~ServerBase() {
    handler_runner->stop();
    close_everything();
    if (io_service) {
      // Let every queued handler see the stop and drop what it holds.
      io_service->restart();
      io_service->poll();
    }
  }

  template<class kind>
  void ServerBase<kind>::start(const std::function<void(unsigned short)> &callback) {
    if (!io_service) {
      io_service = std::make_shared<asio::io_context>();
    }
    if (io_service->stopped()) {
      io_service->restart();
    }

    auto endpoint = detail::listen_endpoint(config.address, config.port);
    acceptor = std::make_unique<Acceptor>(*io_service);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(config.reuse_address));
    if (endpoint.protocol() == asio::ip::tcp::v6()) {
      error_code ignored;  // dual-stack where the system allows it
      acceptor->set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor->bind(endpoint);
    after_bind();
    auto port = acceptor->local_endpoint().port();
    acceptor->listen(asio::socket_base::max_listen_connections);
    accept();

    if (callback) {
      // Announced only while the server still listens: a stop queued before
      // it, or the destructor's last pass over the queue, skips it.
      asio::post(*io_service, [this, callback, port]() {
        if (acceptor->is_open()) {
          callback(port);
        }
      });
    }
    io_service->run();
  }

  template<class kind>
  void ServerBase<kind>::stop() {
    if (!io_service) {
      return;
    }
    asio::post(*io_service, [this]() {
      close_everything();
      io_service->stop();
    });
  }

  template<class kind>
  template<typename... Args>
  auto ServerBase<kind>::create_connection(Args &&...args) -> std::shared_ptr<Connection> {
    auto connection = std::make_shared<Connection>(io_service, handler_runner, connections, std::forward<Args>(args)...);
    std::lock_guard lock(connections->mutex);
    connections->open.insert(connection.get());
    return connection;
  }

  template<class kind>
  void ServerBase<kind>::read(const std::shared_ptr<Session> &session) {
    auto parser = std::make_shared<Parser>();
    parser->header_limit(config.max_request_header);
    parser->body_limit(config.max_request_content);

    auto &connection = *session->connection;
    set_awaiting_request(connection, true);
    connection.set_timeout(config.timeout_request);
    boost::beast::http::async_read_header(*connection.socket, connection.read_buffer, *parser, [this, session, parser](const error_code &ec, std::size_t) {
      on_header(session, parser, ec);
    });
  }

  template<class kind>
  void ServerBase<kind>::set_awaiting_request(Connection &connection, bool awaiting) {
    std::lock_guard lock(connections->mutex);
    connection.awaiting_since = awaiting ? ++connections->wait_stamps : 0;
  }

  template<class kind>
  bool ServerBase<kind>::take_address_slot(Connection &connection) {
    error_code ec;
    const auto address = connection.socket->lowest_layer().remote_endpoint(ec).address();
    if (ec) {
      connection.close();
      return false;
    }
    {
      std::lock_guard lock(connections->mutex);
      auto &held = connections->per_address[address];
      if (held < config.max_connections_per_address) {
        ++held;
        connection.counted_address = address;
        return true;
      }
    }
    connection.close();
    connections->refused_log.occurred("port [" + std::to_string(config.port) + "] refused a connection from [" + address.to_string() + "], which holds [" +
                                      std::to_string(config.max_connections_per_address) + "] already");
    return false;
  }

  template<class kind>
  auto ServerBase<kind>::on_accept(const std::shared_ptr<Connection> &connection, const error_code &ec) -> std::shared_ptr<Session> {
    auto session = std::make_shared<Session>(connection);
    if (ec) {
      accept_after_error(ec);
      if (on_error) {
        on_error(session->request, ec);
      }
      return nullptr;
    }
    if (acceptor->shortage_logged) {
      acceptor->shortage_logged = false;
      BOOST_LOG(info) << "HTTP server on port [" << config.port << "] accepts connections again";
    }
    const bool admitted = take_address_slot(*connection);
    accept_unless_full();
    if (!admitted) {
      return nullptr;
    }
    error_code ignored;
    connection->socket->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    return session;
  }

  template<class kind>
  void ServerBase<kind>::accept_after_error(const error_code &ec) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      return;
    }
    if (!detail::is_out_of_resources(ec)) {
      accept();
      return;
    }
    // Another try at once would fail the same way, at full speed.
    if (!acceptor->shortage_logged) {
      acceptor->shortage_logged = true;
      BOOST_LOG(warning) << "HTTP server on port [" << config.port << "] cannot accept: " << ec.message() << "; trying again every ["
                         << detail::accept_retry_delay.count() << "] ms";
    }
    acceptor->retry_timer.expires_after(detail::accept_retry_delay);
    acceptor->retry_timer.async_wait([this, runner = handler_runner](const error_code &ec) {
      auto lock = runner->continue_lock();
      if (!lock || ec || !acceptor->is_open()) {
        return;
      }
      accept();
    });
  }

  template<class kind>
  void ServerBase<kind>::accept_unless_full() {
    {
      std::lock_guard lock(connections->mutex);
      if (connections->open.size() >= max_open_connections) {
        // Clients beyond the cap wait in the listen backlog; the next close
        // resumes. A connection that only waits for a request makes room first.
        if (auto *idle = connections->longest_waiting()) {
          idle->awaiting_since = 0;
          idle->close();
        }
        connections->accepting_paused = true;
        if (!connections->cap_logged) {
          connections->cap_logged = true;
          BOOST_LOG(warning) << "HTTP server on port [" << config.port << "] holds [" << max_open_connections
                             << "] open connections; accepting again when one closes";
        }
        return;
      }
    }
    accept();
  }

  template<class kind>
  template<class context_t, class handshaken_t>
  void ServerBase<kind>::accept_tls(context_t &context, handshaken_t handshaken) {
    auto connection = create_connection(*io_service, context);
    acceptor->async_accept(connection->socket->lowest_layer(), [this, connection, handshaken](const error_code &ec) {
      auto lock = connection->handler_runner->continue_lock();
      if (!lock) {
        return;
      }
      auto session = on_accept(connection, ec);
      if (!session) {
        return;
      }
      set_awaiting_request(*connection, true);
      connection->set_timeout(config.timeout_request);
      connection->socket->async_handshake(asio::ssl::stream_base::server, [this, session, handshaken](const error_code &ec) {
        session->connection->cancel_timeout();
        auto lock = session->connection->handler_runner->continue_lock();
        if (!lock) {
          return;
        }
        if (ec) {
          if (on_error) {
            on_error(session->request, ec);
          }
          return;
        }
        handshaken(session);
      });
    });
  }

  template<class kind>
  void ServerBase<kind>::write(const std::shared_ptr<Session> &session, const handler_t &resource) {
    auto response = make_response(session, [this](std::shared_ptr<Connection> connection) {
      read(std::make_shared<Session>(std::move(connection)));
    });
    try {
      resource(response, session->request);
    } catch (const std::exception &e) {
      // Whatever the handler wrote before failing is still sent when the
      // response is released.
      log_handler_failure("handler", *session->request, e);
      if (response->size() == 0) {
        response->close_connection_after_response = true;
        response->write(config.handler_exception_status);
      }
    }
  }

  template<class kind>
  std::shared_ptr<Response> ServerBase<kind>::make_response(const std::shared_ptr<Session> &session, std::function<void(std::shared_ptr<Connection>)> next_request, closing_e closing) {
    auto drain_timeout = closing == closing_e::after_draining ? config.timeout_request : std::chrono::milliseconds::zero();
    auto sender = [session, timeout = config.timeout_reply, drain_timeout, next = std::move(next_request)](std::string bytes, bool close_after) mutable {
      auto connection = session->connection;
      auto lock = connection->handler_runner->continue_lock();
      if (!lock) {
        return;
      }
      auto data = std::make_shared<std::string>(std::move(bytes));
      bool close = close_after || !session->request->keeps_alive();
      asio::post(connection->socket->get_executor(), [connection, data, close, timeout, drain_timeout, next = std::move(next)]() mutable {
        auto lock = connection->handler_runner->continue_lock();
        if (!lock) {
          return;
        }
        connection->stop_watching_for_close();
        if (data->empty()) {
          connection->close();
          return;
        }
        connection->set_timeout(timeout);
        asio::async_write(*connection->socket, asio::buffer(*data), [connection, data, close, drain_timeout, next = std::move(next)](const error_code &ec, std::size_t) {
          connection->cancel_timeout();
          auto lock = connection->handler_runner->continue_lock();
          if (!lock || ec) {
            return;
          }
          if (close) {
            connection->close_after_draining(drain_timeout);
            return;
          }
          next(connection);
        });
      });
    };
    auto response = std::shared_ptr<Response>(new Response(std::move(sender)));
    response->close_watcher = [connection = session->connection](std::function<void()> on_closed) {
      asio::post(connection->socket->get_executor(), [connection, on_closed = std::move(on_closed)]() mutable {
        auto lock = connection->handler_runner->continue_lock();
        if (!lock) {
          return;
        }
        connection->watch_for_close(std::move(on_closed));
      });
    };
    return response;
  }

  template<class kind>
  void ServerBase<kind>::on_header(const std::shared_ptr<Session> &session, const std::shared_ptr<Parser> &parser, const error_code &ec) {
    auto &connection = *session->connection;
    connection.cancel_timeout();
    auto lock = connection.handler_runner->continue_lock();
    if (!lock) {
      return;
    }
    set_awaiting_request(connection, false);
    if (ec) {
      on_read_error(session, ec);
      return;
    }
    // Bodies come with their length: Boost 1.74's chunk parser asserts on
    // some malformed chunk headers, and no client of ours sends chunks.
    if (!parser->is_done() && parser->chunked()) {
      reply_and_close(session, "411 Length Required");
      return;
    }
    fill_request_head(*session->request, *parser);
    auto admission = admission_for(session);
    if (!admission) {
      return;
    }
    if (parser->content_length().value_or(0) > admission->max_content) {
      reply_and_close(session, "413 Payload Too Large");
      return;
    }
    if (parser->is_done()) {
      dispatch(session, *parser);
      return;
    }
    // Only an authenticated request may take the long content time-out.
    connection.set_timeout(admission->authenticated ? config.timeout_content : config.timeout_request);
    boost::beast::http::async_read(*connection.socket, connection.read_buffer, *parser, [this, session, parser](const error_code &ec, std::size_t) {
      on_content(session, parser, ec);
    });
  }

  template<class kind>
  void ServerBase<kind>::on_content(const std::shared_ptr<Session> &session, const std::shared_ptr<Parser> &parser, const error_code &ec) {
    session->connection->cancel_timeout();
    auto lock = session->connection->handler_runner->continue_lock();
    if (!lock) {
      return;
    }
    if (ec) {
      on_read_error(session, ec);
      return;
    }
    dispatch(session, *parser);
  }

  template<class kind>
  std::optional<Admission> ServerBase<kind>::admission_for(const std::shared_ptr<Session> &session) {
    if (!admit) {
      return Admission {config.max_request_content, true};
    }
    auto response = make_response(session, nullptr, closing_e::after_draining);
    response->close_connection_after_response = true;
    std::optional<Admission> admission;
    try {
      admission = admit(response, session->request);
    } catch (const std::exception &e) {
      // Nothing written: the released response closes the connection.
      log_handler_failure("admission", *session->request, e);
      return std::nullopt;
    }
    if (admission) {
      // Admitted: the request goes on, and this response sends nothing.
      response->sender = [](std::string, bool) {};
    }
    return admission;
  }

  template<class kind>
  void ServerBase<kind>::log_handler_failure(std::string_view step, const Request &request, const std::exception &failure) {
    // The exception's text may quote the client's text as well as the path does.
    connections->handler_failure_log.occurred(std::string {step} + " for " + logging::client_text_in_brackets(request.path) + " failed: " +
                                              logging::client_text_in_brackets(failure.what()));
  }

  template<class kind>
  void ServerBase<kind>::close_everything() {
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
      acceptor->retry_timer.cancel();
    }
    std::lock_guard lock(connections->mutex);
    for (auto *connection : connections->open) {
      connection->close();
    }
  }

  template<class kind>
  void ServerBase<kind>::on_read_error(const std::shared_ptr<Session> &session, const error_code &ec) {
    if (on_error) {
      on_error(session->request, ec);
    }
    namespace http = boost::beast::http;
    if (ec == http::error::body_limit) {
      reply_and_close(session, "413 Payload Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      reply_and_close(session, "400 Bad Request");
    }
  }

  template<class kind>
  void ServerBase<kind>::reply_and_close(const std::shared_ptr<Session> &session, std::string_view status) {
    auto response = make_response(session, nullptr, closing_e::after_draining);
    response->close_connection_after_response = true;
    response->write(status);
  }

  template<class kind>
  void ServerBase<kind>::fill_request_head(Request &request, const Parser &parser) {
    const auto &message = parser.get();
    request.method = std::string(message.method_string());
    auto target = std::string(message.target());
    auto query_start = target.find('?');
    request.path = target.substr(0, query_start);
    request.query_string = query_start == std::string::npos ? std::string {} : target.substr(query_start + 1);
    request.http_version = message.version() == 10 ? "1.0" : "1.1";
    request.keep_alive = message.keep_alive();
    for (const auto &field : message) {
      request.header.emplace(std::string(field.name_string()), std::string(field.value()));
    }
  }

  template<class kind>
  void ServerBase<kind>::dispatch(const std::shared_ptr<Session> &session, Parser &parser) {
    auto &request = *session->request;
    request.content = std::move(parser.release().body());

    for (auto &[pattern, methods] : resource) {
      auto handler = methods.find(request.method);
      if (handler != methods.end() && boost::regex_match(request.path, request.path_match, pattern)) {
        write(session, handler->second);
        return;
      }
    }
    auto fallback = default_resource.find(request.method);
    if (fallback != default_resource.end()) {
      write(session, fallback->second);
    }
    // No route and no default: the session ends and the connection closes.
  }
}  // namespace SimpleWeb
