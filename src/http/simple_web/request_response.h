/**
 * @file src/http/simple_web/request_response.h
 * @brief The request and response objects route handlers work with, and the
 *        names of the two kinds of server; free of the server's I/O machinery.
 *
 * A handler file includes this header alone: the servers themselves, their
 * sockets and their parser are compiled once, in the HTTP library.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/regex.hpp>

#include "src/http/simple_web/utility.h"

namespace SimpleWeb {
  /** The plain HTTP server's kind: `Server<HTTP>`. */
  struct HTTP;
  /** The HTTPS server's kind: `Server<HTTPS>`. */
  struct HTTPS;

  template<class kind>
  class ServerBase;

  template<class kind>
  class Server;

  /** What a request may go on to send once its header is admitted. */
  struct Admission {
    /** Most content bytes; a request announcing more is answered "413 Payload Too Large". */
    std::uint64_t max_content;
    /** Whether its sender was authenticated: only then may its content take the long content time-out. */
    bool authenticated;
  };

  /** One end of a TCP connection. */
  class Endpoint {
  public:
    Endpoint() = default;
    Endpoint(boost::asio::ip::address address, unsigned short port):
        address_(std::move(address)),
        port_(port) {}

    const boost::asio::ip::address &address() const noexcept {
      return address_;
    }

    unsigned short port() const noexcept {
      return port_;
    }

  private:
    boost::asio::ip::address address_;
    unsigned short port_ = 0;
  };

  /** One parsed request. */
  class Request {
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

    const Endpoint &remote_endpoint() const noexcept {
      return remote;
    }

    const Endpoint &local_endpoint() const noexcept {
      return local;
    }

    /** Whether the connection may carry another request after this one. */
    bool keeps_alive() const noexcept {
      return keep_alive;
    }

    /**
     * Who the server's client check admitted on this connection (a TLS
     * server names the client's certificate here); empty where no check ran.
     */
    const std::string &client_identity() const noexcept {
      return client_identity_;
    }

  private:
    template<class kind>
    friend class ServerBase;
    friend std::shared_ptr<Request> make_test_request(std::string method, std::string path, std::string query_string, CaseInsensitiveMultimap header, std::string content, Endpoint remote);

    Endpoint remote;
    Endpoint local;
    bool keep_alive = true;
    std::string client_identity_;
  };

  /**
   * @brief The reply to one request; an output stream for raw bytes.
   *
   * Whatever was written is sent when the last reference is released. A
   * response to which nothing was written closes the connection instead,
   * so a client is never left waiting on a silent handler.
   */
  class Response: public std::ostream {
  public:
    ~Response() override;

    /** Close the connection once this response is sent. */
    bool close_connection_after_response = false;

    /** Bytes written so far. */
    std::size_t size() const;

    /**
     * @brief Write a whole reply.
     * @param status The status text after "HTTP/1.1 ", e.g. "200 OK" or "404 NOT FOUND".
     */
    void write(std::string_view status, std::string_view content = {}, const CaseInsensitiveMultimap &header = {});

    /**
     * @brief Calls `on_closed` once, on the server's I/O thread, when the
     *        client closes or breaks the connection before this response
     *        is sent.
     *
     * For a reply that a handler keeps to send later: without the watch
     * nobody learns that its client has gone. While watched, what the client
     * sends is read and dropped, and the connection closes after this
     * response instead of carrying another request. `on_closed` may run while
     * another thread releases the response, so it checks that what it drops
     * still waits. Call at most once, from the handler, before releasing the
     * response; a response without a connection (`make_test_response`) never
     * reports a close.
     */
    void watch_peer_close(std::function<void()> on_closed);

  private:
    template<class kind>
    friend class ServerBase;
    friend std::shared_ptr<Response> make_test_response(std::function<void(std::string bytes)> on_sent);

    /** Hands the bytes written, and whether to close afterwards, to the connection; must not throw. */
    using sender_t = std::function<void(std::string bytes, bool close_connection)>;

    /** Starts the server's watch of the connection for `watch_peer_close`; must not throw. */
    using close_watcher_t = std::function<void(std::function<void()> on_closed)>;

    explicit Response(sender_t sender);

    std::stringbuf buffer;
    sender_t sender;
    close_watcher_t close_watcher;
  };

  /**
   * @brief A request as the server would hand it to a handler, from the
   *        given remote end point; for running handlers without a socket.
   */
  std::shared_ptr<Request> make_test_request(std::string method, std::string path, std::string query_string, CaseInsensitiveMultimap header, std::string content, Endpoint remote);

  /** A response whose bytes go to `on_sent` when its last reference is released. */
  std::shared_ptr<Response> make_test_response(std::function<void(std::string bytes)> on_sent);
}  // namespace SimpleWeb
