/**
 * @file src/http/simple_web/server_base.h
 * @brief The HTTP server layer: routes by method and path expression,
 *        request and response objects, connection handling and time-outs.
 *
 * One server runs its I/O loop on the thread that calls `start`. Beast parses
 * each request; the layer finds the route, runs its handler and sends the
 * response when the handler's last reference to it is released, which may
 * happen on any thread: the send is posted to the server's own I/O thread.
 * Subclasses supply the socket type and `accept`, and may hook `after_bind`.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/regex.hpp>

#include "src/core/logging.h"
#include "src/http/simple_web/utility.h"

namespace SimpleWeb {
  namespace asio = boost::asio;
  using error_code = boost::system::error_code;

  /**
   * @brief Lets in-flight handlers finish before a server goes away.
   *
   * Every handler takes a lock first and gives up when none is granted;
   * `stop` waits for the locks held and refuses all later ones.
   */
  class ScopeRunner {
  public:
    class Lock {
    public:
      explicit Lock(std::atomic<long> &count):
          count(count) {}
      ~Lock() {
        count.fetch_sub(1);
      }
      Lock(const Lock &) = delete;
      Lock &operator=(const Lock &) = delete;

    private:
      std::atomic<long> &count;
    };

    /** A lock while the server runs; empty once it is stopping. */
    std::unique_ptr<Lock> continue_lock() {
      long expected = count.load();
      while (expected >= 0 && !count.compare_exchange_weak(expected, expected + 1)) {}
      if (expected < 0) {
        return nullptr;
      }
      return std::make_unique<Lock>(count);
    }

    /** Wait until no lock is held, then grant none any more. */
    void stop() {
      long expected = 0;
      while (!count.compare_exchange_weak(expected, -1)) {
        if (expected < 0) {
          return;
        }
        expected = 0;
        std::this_thread::yield();
      }
    }

  private:
    std::atomic<long> count {0};
  };

  /** A route pattern: a regular expression kept with its text, ordered by the text. */
  class regex_orderable: public boost::regex {
  public:
    regex_orderable(const char *pattern):
        boost::regex(pattern),
        text(pattern) {}
    regex_orderable(std::string pattern):
        boost::regex(pattern),
        text(std::move(pattern)) {}
    bool operator<(const regex_orderable &other) const noexcept {
      return text < other.text;
    }

  private:
    std::string text;
  };

  template<class socket_type>
  class ServerBase {
  protected:
    class Connection;
    class Session;

  public:
    /** One parsed request. */
    class Request {
      friend class ServerBase<socket_type>;

    public:
      std::string method;
      std::string path;  ///< without the query string
      std::string query_string;
      std::string http_version;  ///< "1.0" or "1.1"
      CaseInsensitiveMultimap header;
      std::string content;
      boost::smatch path_match;  ///< the route expression's match on `path`

      /** The query string decoded into name/value pairs. */
      CaseInsensitiveMultimap parse_query_string() const {
        return QueryString::parse(query_string);
      }

      const asio::ip::tcp::endpoint &remote_endpoint() const noexcept {
        return remote;
      }

      const asio::ip::tcp::endpoint &local_endpoint() const noexcept {
        return local;
      }

      /** Whether the connection may carry another request after this one. */
      bool keeps_alive() const noexcept {
        return keep_alive;
      }

    private:
      friend class ServerBase<socket_type>::Session;

      asio::ip::tcp::endpoint remote;
      asio::ip::tcp::endpoint local;
      bool keep_alive = true;
    };

    /**
     * @brief The reply to one request; an output stream for raw bytes.
     *
     * Whatever was written is sent when the last reference is released. A
     * response to which nothing was written closes the connection instead,
     * so a client is never left waiting on a silent handler.
     */
    class Response: public std::ostream {
      friend class ServerBase<socket_type>;

    public:
      ~Response() override {
        send_on_delete();
      }

      /** Close the connection once this response is sent. */
      bool close_connection_after_response = false;

      /** Bytes written so far. */
      std::size_t size() const {
        return buffer.str().size();
      }

      /**
       * @brief Write a whole reply.
       * @param status The status text after "HTTP/1.1 ", e.g. "200 OK" or "404 NOT FOUND".
       */
      void write(std::string_view status, std::string_view content = {}, const CaseInsensitiveMultimap &header = {}) {
        *this << "HTTP/1.1 " << status << "\r\n";
        for (const auto &[name, value] : header) {
          *this << name << ": " << value << "\r\n";
        }
        *this << "Content-Length: " << content.size() << "\r\n\r\n";
        this->std::ostream::write(content.data(), static_cast<std::streamsize>(content.size()));
      }

    private:
      Response(std::shared_ptr<Session> session, long timeout_content, std::function<void(std::shared_ptr<Connection>)> next_request):
          std::ostream(nullptr),
          session(std::move(session)),
          timeout_content(timeout_content),
          next_request(std::move(next_request)) {
        rdbuf(&buffer);
      }

      void send_on_delete() noexcept {
        auto connection = session->connection;
        auto lock = connection->handler_runner->continue_lock();
        if (!lock) {
          return;
        }
        auto data = std::make_shared<std::string>(buffer.str());
        bool close = close_connection_after_response || !session->request->keeps_alive();
        asio::post(connection->socket->get_executor(), [connection, data, close, timeout = timeout_content, next = std::move(next_request)]() mutable {
          auto lock = connection->handler_runner->continue_lock();
          if (!lock) {
            return;
          }
          if (data->empty()) {
            connection->close();
            return;
          }
          connection->set_timeout(timeout);
          asio::async_write(*connection->socket, asio::buffer(*data), [connection, data, close, next = std::move(next)](const error_code &ec, std::size_t) {
            connection->cancel_timeout();
            auto lock = connection->handler_runner->continue_lock();
            if (!lock || ec) {
              return;
            }
            if (close) {
              connection->close();
              return;
            }
            next(connection);
          });
        });
      }

      std::stringbuf buffer;
      std::shared_ptr<Session> session;
      long timeout_content;
      std::function<void(std::shared_ptr<Connection>)> next_request;
    };

    using handler_t = std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>)>;

    struct Config {
      explicit Config(unsigned short port):
          port(port) {}

      /** Port to listen on; 0 lets the system choose (the start callback tells which). */
      unsigned short port;
      /** Seconds allowed for a request's header, and on TLS for the handshake; 0 for none. */
      long timeout_request = 5;
      /** Seconds allowed for a request's content and for sending a reply; 0 for none. */
      long timeout_content = 300;
      /** Largest request content accepted; larger ones are answered "413 Payload Too Large". */
      std::uint64_t max_request_content = 64 * 1024 * 1024;
      /** Largest request header accepted. */
      std::uint32_t max_request_header = 64 * 1024;
      /** Listen address; empty for the dual-stack any-address "::". */
      std::string address;
      bool reuse_address = true;
    };

    Config config;

    /** Routes: resource["^/path$"]["GET"] = handler. */
    std::map<regex_orderable, std::map<std::string, handler_t>> resource;

    /** Handlers by method for requests no route matches. */
    std::map<std::string, handler_t> default_resource;

    /** Told about accept, handshake and read errors; may be empty. */
    std::function<void(std::shared_ptr<Request>, const error_code &)> on_error;

    /** The I/O context; made by `start` unless given before. */
    std::shared_ptr<asio::io_context> io_service;

    ServerBase(const ServerBase &) = delete;
    ServerBase &operator=(const ServerBase &) = delete;

    virtual ~ServerBase() {
      handler_runner->stop();
      close_everything();
      if (io_service) {
        // Let every queued handler see the stop and drop what it holds.
        io_service->restart();
        io_service->poll();
      }
    }

    /**
     * @brief Bind, listen and run the I/O loop on the calling thread until `stop`.
     * @param callback Runs on the loop with the port actually bound.
     * @throws boost::system::system_error when the socket cannot be opened, bound or put to listen.
     */
    void start(const std::function<void(unsigned short)> &callback = nullptr) {
      if (!io_service) {
        io_service = std::make_shared<asio::io_context>();
      }
      if (io_service->stopped()) {
        io_service->restart();
      }

      auto endpoint = listen_endpoint();
      acceptor = std::make_unique<asio::ip::tcp::acceptor>(*io_service);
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
        asio::post(*io_service, [callback, port]() {
          callback(port);
        });
      }
      io_service->run();
    }

    /** Stop accepting, close every connection and end the I/O loop; any thread. */
    void stop() {
      if (!io_service) {
        return;
      }
      asio::post(*io_service, [this]() {
        close_everything();
        io_service->stop();
      });
    }

  protected:
    /** Open connections, so that `stop` can close them. */
    struct Connections {
      std::mutex mutex;
      std::unordered_set<Connection *> open;
    };

    class Connection: public std::enable_shared_from_this<Connection> {
    public:
      template<typename... Args>
      Connection(std::shared_ptr<asio::io_context> io_context, std::shared_ptr<ScopeRunner> handler_runner, std::shared_ptr<Connections> connections, Args &&...args):
          io_context(std::move(io_context)),
          handler_runner(std::move(handler_runner)),
          connections(std::move(connections)),
          socket(std::make_unique<socket_type>(std::forward<Args>(args)...)),
          timer(socket->get_executor()) {}

      ~Connection() {
        std::lock_guard lock(connections->mutex);
        connections->open.erase(this);
      }

      /** Close the TCP connection under whatever stream layers it has. */
      void close() noexcept {
        error_code ignored;
        socket->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket->lowest_layer().close(ignored);
      }

      /** Close the connection when `seconds` pass before `cancel_timeout`. */
      void set_timeout(long seconds) noexcept {
        if (seconds == 0) {
          return;
        }
        timer.expires_after(std::chrono::seconds(seconds));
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

      /** Kept alive here, so a response released after its server still finds it. */
      std::shared_ptr<asio::io_context> io_context;
      std::shared_ptr<ScopeRunner> handler_runner;
      std::shared_ptr<Connections> connections;
      std::unique_ptr<socket_type> socket;
      boost::beast::flat_buffer read_buffer;
      asio::steady_timer timer;
    };

    class Session {
    public:
      explicit Session(std::shared_ptr<Connection> connection):
          connection(std::move(connection)),
          request(std::make_shared<Request>()) {
        error_code ignored;
        request->remote = this->connection->socket->lowest_layer().remote_endpoint(ignored);
        request->local = this->connection->socket->lowest_layer().local_endpoint(ignored);
      }

      std::shared_ptr<Connection> connection;
      std::shared_ptr<Request> request;
    };

    explicit ServerBase(unsigned short port):
        config(port),
        handler_runner(std::make_shared<ScopeRunner>()),
        connections(std::make_shared<Connections>()) {}

    /** Called between bind and listen. */
    virtual void after_bind() {}

    /** Start accepting the next connection. */
    virtual void accept() = 0;

    /** A connection whose socket is built from `args`, tracked for `stop`. */
    template<typename... Args>
    std::shared_ptr<Connection> create_connection(Args &&...args) {
      auto connection = std::make_shared<Connection>(io_service, handler_runner, connections, std::forward<Args>(args)...);
      std::lock_guard lock(connections->mutex);
      connections->open.insert(connection.get());
      return connection;
    }

    /** Read one request on the session's connection and dispatch it. */
    void read(const std::shared_ptr<Session> &session) {
      auto parser = std::make_shared<parser_t>();
      parser->header_limit(config.max_request_header);
      parser->body_limit(config.max_request_content);

      auto &connection = *session->connection;
      connection.set_timeout(config.timeout_request);
      boost::beast::http::async_read_header(*connection.socket, connection.read_buffer, *parser, [this, session, parser](const error_code &ec, std::size_t) {
        on_read(session, parser, ec);
      });
    }

    /**
     * Common start of an accept handler, called with the handler lock held:
     * await the next connection, then hand back the new session, or null
     * when the accept failed.
     */
    std::shared_ptr<Session> on_accept(const std::shared_ptr<Connection> &connection, const error_code &ec) {
      if (ec != asio::error::operation_aborted) {
        accept();
      }
      auto session = std::make_shared<Session>(connection);
      if (ec) {
        if (on_error) {
          on_error(session->request, ec);
        }
        return nullptr;
      }
      error_code ignored;
      connection->socket->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
      return session;
    }

    /**
     * The accept step of a TLS server: accept, run the server side of the
     * handshake within the request time-out, then hand the session to
     * `handshaken`. For socket types that are TLS streams.
     */
    template<class handshaken_t>
    void accept_tls(asio::ssl::context &context, handshaken_t handshaken) {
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

    /** Run `resource` for the session's request; its response is sent when released. */
    void write(const std::shared_ptr<Session> &session, const handler_t &resource) {
      auto response = std::shared_ptr<Response>(new Response(session, config.timeout_content, [this](std::shared_ptr<Connection> connection) {
        read(std::make_shared<Session>(std::move(connection)));
      }));
      try {
        resource(response, session->request);
      } catch (const std::exception &e) {
        // Whatever the handler wrote before failing is still sent when the
        // response is released.
        BOOST_LOG(error) << "HTTP handler for [" << session->request->path << "] failed: " << e.what();
      }
    }

    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::shared_ptr<ScopeRunner> handler_runner;
    std::shared_ptr<Connections> connections;

  private:
    using request_message_t = boost::beast::http::request<boost::beast::http::string_body>;
    using parser_t = boost::beast::http::request_parser<boost::beast::http::string_body>;

    /** After the header, and again after the content when there is one. */
    void on_read(const std::shared_ptr<Session> &session, const std::shared_ptr<parser_t> &parser, const error_code &ec) {
      session->connection->cancel_timeout();
      auto lock = session->connection->handler_runner->continue_lock();
      if (!lock) {
        return;
      }
      if (ec) {
        on_read_error(session, ec);
        return;
      }
      if (parser->is_done()) {
        dispatch(session, parser->release());
        return;
      }
      auto &connection = *session->connection;
      connection.set_timeout(config.timeout_content);
      boost::beast::http::async_read(*connection.socket, connection.read_buffer, *parser, [this, session, parser](const error_code &ec, std::size_t) {
        on_read(session, parser, ec);
      });
    }

    asio::ip::tcp::endpoint listen_endpoint() const {
      if (config.address.empty()) {
        return {asio::ip::tcp::v6(), config.port};
      }
      return {asio::ip::make_address(config.address), config.port};
    }

    void close_everything() {
      if (acceptor) {
        error_code ignored;
        acceptor->close(ignored);
      }
      std::lock_guard lock(connections->mutex);
      for (auto *connection : connections->open) {
        connection->close();
      }
    }

    /** A peer that closes is a normal end; malformed requests get a reply. */
    void on_read_error(const std::shared_ptr<Session> &session, const error_code &ec) {
      if (on_error) {
        on_error(session->request, ec);
      }
      if (ec == boost::beast::http::error::body_limit) {
        reply_and_close(session, "413 Payload Too Large");
      } else if (ec.category() == boost::beast::http::make_error_code(boost::beast::http::error::bad_method).category() &&
                 ec != boost::beast::http::error::end_of_stream && ec != boost::beast::http::error::partial_message) {
        reply_and_close(session, "400 Bad Request");
      }
    }

    void reply_and_close(const std::shared_ptr<Session> &session, std::string_view status) {
      auto response = std::shared_ptr<Response>(new Response(session, config.timeout_content, nullptr));
      response->close_connection_after_response = true;
      response->write(status);
    }

    void dispatch(const std::shared_ptr<Session> &session, request_message_t message) {
      auto &request = *session->request;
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
      request.content = std::move(message.body());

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
  };
}  // namespace SimpleWeb
