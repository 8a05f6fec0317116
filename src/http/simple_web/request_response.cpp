#include "src/http/simple_web/request_response.h"

namespace SimpleWeb {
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
    this->std::ostream::write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}  // namespace SimpleWeb
