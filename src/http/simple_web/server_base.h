/**
 * @file src/http/simple_web/server_base.h
 * @brief The HTTP server layer: routes by method and path expression,
 *        request and response objects, connection handling and time-outs.
 *
 * One server runs its I/O loop on the thread that calls `start`. Beast parses
 * each request; the layer finds the route, runs its handler and sends the
 * response when the handler's last reference to it is released, which may
 * happen on any thread: the send is posted to the server's own I/O thread.
 * Subclasses supply `accept`, and may hook `after_bind`.
 *
 * This header declares the server; its members are defined in
 * server_base_impl.h and compiled once per kind of server (see servers.cpp),
 * so code that sets up routes never compiles Asio's or Beast's templates.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/system/error_code.hpp>

#include "src/http/simple_web/request_response.h"

namespace boost::asio {
  class io_context;
}  // namespace boost::asio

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

  /**
   * The socket a kind of server runs on: the kind itself unless said
   * otherwise (server_base_impl.h says it for `HTTP` and `HTTPS`).
   */
  template<class kind>
  struct socket_of {
    using type = kind;
  };

  template<class kind>
  class ServerBase {
  protected:
    class Connection;
    class Session;

  public:
    using Request = SimpleWeb::Request;
    using Response = SimpleWeb::Response;
    using handler_t = std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>)>;

    struct Config {
      explicit Config(unsigned short port):
          port(port) {}

      /** Port to listen on; 0 lets the system choose (the start callback tells which). */
      unsigned short port;
      /** Time allowed for a request's header, and on TLS for the handshake; 0 for none. */
      std::chrono::milliseconds timeout_request = std::chrono::seconds(5);
      /**
       * Time allowed for a request's content; 0 for none. The long default
       * suits uploads; a server whose requests carry no content sets a short one.
       */
      std::chrono::milliseconds timeout_content = std::chrono::seconds(300);
      /** Time allowed for sending a reply; 0 for none. */
      std::chrono::milliseconds timeout_reply = std::chrono::seconds(300);
      /**
       * Largest request content accepted; larger ones are answered "413 Payload
       * Too Large". `admit` may set a smaller bound per request.
       */
      std::uint64_t max_request_content = 64 * 1024 * 1024;
      /** Largest request header accepted. */
      std::uint32_t max_request_header = 64 * 1024;
      /**
       * Most connections one client address may hold open, well below
       * `max_open_connections`; a further one from it is closed at once.
       */
      std::size_t max_connections_per_address = 16;
      /** Listen address; empty for the dual-stack any-address "::". */
      std::string address;
      bool reuse_address = true;
      /**
       * Status of the answer to a handler that throws before writing
       * anything, after which the connection closes. What a handler wrote
       * before throwing is sent as it stands.
       */
      std::string handler_exception_status = "500 Internal Server Error";
    };

    /**
     * Most connections one server keeps open. When it holds this many it
     * closes the connection that has waited longest for a request, if one
     * waits, and stops accepting until one closes; further clients wait in
     * the kernel's listen backlog.
     */
    static constexpr std::size_t max_open_connections = 128;

    Config config;

    /** Routes: resource["^/path$"]["GET"] = handler. */
    std::map<regex_orderable, std::map<std::string, handler_t>> resource;

    /** Handlers by method for requests no route matches. */
    std::map<std::string, handler_t> default_resource;

    /**
     * Runs when a request's header has arrived, before any of its content is
     * read; the request holds everything but its content (and its path
     * match). It admits the request with a bound on its content, or answers
     * it on the response and returns nothing: the connection then closes
     * without the content being kept. When empty, every request is admitted
     * as authenticated with `config.max_request_content`.
     */
    std::function<std::optional<Admission>(std::shared_ptr<Response>, std::shared_ptr<Request>)> admit;

    /** Told about accept, handshake and read errors; may be empty. */
    std::function<void(std::shared_ptr<Request>, const error_code &)> on_error;

    /** The I/O context; made by `start` unless given before. */
    std::shared_ptr<asio::io_context> io_service;

    ServerBase(const ServerBase &) = delete;
    ServerBase &operator=(const ServerBase &) = delete;

    virtual ~ServerBase();

    /**
     * @brief Bind, listen and run the I/O loop on the calling thread until `stop`.
     * @param callback Runs on the loop with the port actually bound.
     * @throws boost::system::system_error when the socket cannot be opened, bound or put to listen.
     */
    void start(const std::function<void(unsigned short)> &callback = nullptr);

    /** Stop accepting, close every connection and end the I/O loop; any thread. */
    void stop();

  protected:
    struct Connections;
    class Acceptor;
    class Parser;

    explicit ServerBase(unsigned short port);

    /** Called between bind and listen. */
    virtual void after_bind() {}

    /** Start accepting the next connection. */
    virtual void accept() = 0;

    /** A connection whose socket is built from `args`, tracked for `stop`. */
    template<typename... Args>
    std::shared_ptr<Connection> create_connection(Args &&...args);

    /** Read one request on the session's connection and dispatch it. */
    void read(const std::shared_ptr<Session> &session);

    /**
     * Common start of an accept handler, called with the handler lock held:
     * await the next connection, then hand back the new session, or null
     * when the accept failed.
     */
    std::shared_ptr<Session> on_accept(const std::shared_ptr<Connection> &connection, const error_code &ec);

    /**
     * The accept step of a TLS server: accept, run the server side of the
     * handshake within the request time-out, then hand the session to
     * `handshaken`. For socket types that are TLS streams.
     */
    template<class context_t, class handshaken_t>
    void accept_tls(context_t &context, handshaken_t handshaken);

    /** Run `resource` for the session's request; its response is sent when released. */
    void write(const std::shared_ptr<Session> &session, const handler_t &resource);

    std::unique_ptr<Acceptor> acceptor;
    std::shared_ptr<ScopeRunner> handler_runner;
    std::shared_ptr<Connections> connections;

  private:
    /** How a connection closes after its last reply. */
    enum class closing_e {
      at_once,
      after_draining,  ///< reads what the peer still sends first (within the request time-out)
    };

    /** A response whose bytes go out on the session's connection. */
    std::shared_ptr<Response> make_response(const std::shared_ptr<Session> &session, std::function<void(std::shared_ptr<Connection>)> next_request, closing_e closing = closing_e::at_once);

    /** After a failed accept: accept again at once, later when resources ran out, or not when stopping. */
    void accept_after_error(const error_code &ec);

    /** Accept the next connection, unless `max_open_connections` are open. */
    void accept_unless_full();

    /** After the header: admit the request, then read its content or dispatch it. */
    void on_header(const std::shared_ptr<Session> &session, const std::shared_ptr<Parser> &parser, const error_code &ec);

    /** After the content. */
    void on_content(const std::shared_ptr<Session> &session, const std::shared_ptr<Parser> &parser, const error_code &ec);

    /** The error line for a handler or admission ("step") that threw; rate-limited, as clients may repeat it. */
    void log_handler_failure(std::string_view step, const Request &request, const std::exception &failure);

    /** What `admit` makes of the request; nothing when it answered (or failed). */
    std::optional<Admission> admission_for(const std::shared_ptr<Session> &session);

    /** Counts the new connection against its client's address; false (and closed) when that address holds its most. */
    bool take_address_slot(Connection &connection);

    /** Marks the connection as waiting for a request (or not); the one waiting longest is closed first at the cap. */
    void set_awaiting_request(Connection &connection, bool awaiting);

    void close_everything();

    /** A peer that closes is a normal end; malformed requests get a reply. */
    void on_read_error(const std::shared_ptr<Session> &session, const error_code &ec);

    void reply_and_close(const std::shared_ptr<Session> &session, std::string_view status);

    /** The request line and header fields, from the parsed header into the request handed to handlers. */
    static void fill_request_head(Request &request, const Parser &parser);

    /** Takes the content into the request and runs its route's handler. */
    void dispatch(const std::shared_ptr<Session> &session, Parser &parser);
  };
}  // namespace SimpleWeb
