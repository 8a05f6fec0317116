/**
 * @file fuzz/http_request_fuzz.cpp
 * @brief Bytes from a client, read by the HTTP server layer as one
 *        connection's requests: header parsing, content, routing, query
 *        strings and the replies.
 *
 * The server is the layer's own `ServerBase`, instantiated for a kind of
 * server whose connections are Beast's in-memory test streams instead of
 * sockets, so that one input is one connection: its bytes are what the
 * client sent, then the client closes its side. Reads are cut into pieces
 * whose size follows from the input length, so the parser also sees requests
 * arrive in parts. Checked: whatever the server sends back is made of
 * replies.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz/fuzz_support.h"
#include "src/http/simple_web/server_base_impl.h"

namespace SimpleWeb {
  /** The fuzz target's kind of server. */
  struct memory_pipe;

  /**
   * One end of an in-memory connection, with the few socket calls the
   * server layer makes on the TCP layer (shutdown, close, endpoints, options).
   */
  class memory_socket: public boost::beast::test::stream {
  public:
    explicit memory_socket(asio::io_context &io_context):
        stream(io_context) {}

    memory_socket &lowest_layer() {
      return *this;
    }

    void shutdown(asio::socket_base::shutdown_type, error_code &) {}

    void close(error_code &) {
      stream::close();
    }

    asio::ip::tcp::endpoint remote_endpoint(error_code &) const {
      return {asio::ip::make_address("127.0.0.1"), 47989};
    }

    asio::ip::tcp::endpoint local_endpoint(error_code &) const {
      return {asio::ip::make_address("127.0.0.1"), 47990};
    }

    template<class option_t>
    void set_option(const option_t &, error_code &) {}
  };

  template<>
  struct socket_of<memory_pipe> {
    using type = memory_socket;
  };

  /** Serves one in-memory connection at a time, with routes like the GameStream service's. */
  class memory_server: public ServerBase<memory_pipe> {
  public:
    memory_server():
        ServerBase(0) {
      io_service = std::make_shared<asio::io_context>();
      // Time-outs need a clock; one input is served to its end at once.
      config.timeout_request = std::chrono::milliseconds::zero();
      config.timeout_content = std::chrono::milliseconds::zero();
      config.max_request_content = 16 * 1024;
      resource["^/serverinfo$"]["GET"] = &echo_query;
      resource["^/pair$"]["GET"] = &echo_query;
      resource["^/apps/([0-9]+)/box$"]["GET"] = &echo_path_match;
      resource["^/api/config$"]["POST"] = &echo_content;
      resource["^/fail$"]["GET"] = &fail;
      default_resource["GET"] = &not_found;
    }

    /** What the server sent back on a connection that carried `request` and was then closed by the client. */
    std::string serve(std::string_view request) {
      boost::beast::test::stream client {*io_service};
      auto connection = create_connection(*io_service);
      connection->socket->connect(client);
      connection->socket->read_size(1 + request.size() % 97);
      connection->socket->append({request.data(), request.size()});
      connection->socket->close_remote();
      read(std::make_shared<Session>(std::move(connection)));
      io_service->run();
      io_service->restart();
      return std::string {client.str()};
    }

  protected:
    void accept() override {}

  private:
    static void echo_query(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      std::string body;
      for (const auto &[name, value] : request->parse_query_string()) {
        body += name + '=' + value + '\n';
      }
      auto client_id = request->header.find("X-Client-Id");
      if (client_id != request->header.end()) {
        body += client_id->second;
      }
      response->write("200 OK", body);
    }

    static void echo_path_match(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      response->write("200 OK", request->path_match[1].str());
    }

    static void echo_content(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      response->write("200 OK", request->content, {{"Content-Type", "application/json"}});
    }

    static void fail(std::shared_ptr<Response>, std::shared_ptr<Request>) {
      throw std::runtime_error {"handler failed"};
    }

    static void not_found(std::shared_ptr<Response> response, std::shared_ptr<Request>) {
      response->write("404 NOT FOUND");
    }
  };
}  // namespace SimpleWeb

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  static SimpleWeb::memory_server server;
  const auto reply = server.serve(fuzz_support::as_text(data, size));
  fuzz_support::check(reply.empty() || reply.starts_with("HTTP/1.1 "), "the server sent something other than a reply");
  return 0;
}
