/*
 * Collects a handler's reply in memory and passes it on in one piece when the last reference to
 * the response goes. Until then handlers may keep writing, hold the response back or change the
 * close flag. The connection is reached only through the sender and the optional close watcher, so
 * the test factories can run handlers without a socket.
 */
#include "src/http/simple_web/request_response.h"

namespace SimpleWeb {
  // The buffer member does not exist yet when the base is constructed, so the stream starts
  // without one; attaching it in the body also clears the error state this leaves.
  Response::Response(sender_t sender):
      std::ostream(nullptr),
      sender(std::move(sender)) {
    rdbuf(&buffer);
  }

  Response::~Response() {
    sender(buffer.str(), close_connection_after_response);
  }

  std::size_t Response::size() const {
    return buffer.str().size();
  }

  void Response::write(std::string_view status, std::string_view content, const CaseInsensitiveMultimap &header) {
    *this << "HTTP/1.1 " << status << "\r\n";
    for (const auto &[name, value] : header) {
      *this << name << ": " << value << "\r\n";
    }
    *this << "Content-Length: " << content.size() << "\r\n\r\n";
    // Qualified because the three-argument write of this class hides the stream's own.
    this->std::ostream::write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  void Response::watch_peer_close(std::function<void()> on_closed) {
    close_connection_after_response = true;
    if (close_watcher) {
      close_watcher(std::move(on_closed));
    }
  }

  std::shared_ptr<Request> make_test_request(std::string method, std::string path, std::string query_string, CaseInsensitiveMultimap header, std::string content, Endpoint remote) {
    auto request = std::make_shared<Request>();
    request->method = std::move(method);
    request->path = std::move(path);
    request->query_string = std::move(query_string);
    request->http_version = "1.1";
    request->header = std::move(header);
    request->content = std::move(content);
    request->remote = std::move(remote);
    return request;
  }

  std::shared_ptr<Response> make_test_response(std::function<void(std::string bytes)> on_sent) {
    // Uses new because the constructor is private, which make_shared could not reach.
    return std::shared_ptr<Response>(new Response([on_sent = std::move(on_sent)](std::string bytes, bool) {
      on_sent(std::move(bytes));
    }));
  }
}  // namespace SimpleWeb
