/**
 * @file src/gamestream/nvhttp_https.cpp
 * @brief The GameStream host's HTTPS server with its post-handshake client check.
 */
#include "src/gamestream/nvhttp_https.h"

#include <chrono>

#include "src/core/rate_limited_log.h"
#include "src/http/simple_web/server_base_impl.h"
#include "src/http/simple_web/server_https.h"

namespace nvhttp {
  namespace asio = boost::asio;
  using error_code = boost::system::error_code;

  class LumivaneHTTPS: public asio::ssl::stream<asio::ip::tcp::socket> {
  public:
    LumivaneHTTPS(asio::io_context &io_context, asio::ssl::context &ssl_context);
    ~LumivaneHTTPS();
  };

  LumivaneHTTPS::LumivaneHTTPS(asio::io_context &io_context, asio::ssl::context &ssl_context):
      asio::ssl::stream<asio::ip::tcp::socket>(io_context, ssl_context) {}

  LumivaneHTTPS::~LumivaneHTTPS() {
    if (!lowest_layer().is_open()) {
      return;
    }
    // Non-blocking, so that waiting for the peer's alert never stalls the
    // thread that releases the connection.
    error_code ignored;
    lowest_layer().non_blocking(true, ignored);
    shutdown(ignored);
  }
}  // namespace nvhttp

template class SimpleWeb::ServerBase<nvhttp::LumivaneHTTPS>;

namespace nvhttp {
  namespace {
    /// Anybody may knock on the HTTPS port; a flood of refusals must not flood the log.
    constexpr std::chrono::seconds unverified_client_log_interval {60};
  }  // namespace

  void report_unverified_client(const char *verification_error) {
    static logging::rate_limited_log_t line {warning, "SSL Verification error :: ", unverified_client_log_interval};
    line.occurred(verification_error);
  }

  LumivaneHTTPSServer::LumivaneHTTPSServer(const std::string &certification_file, const std::string &private_key_file):
      SimpleWeb::ServerBase<LumivaneHTTPS>(443),
      context(SimpleWeb::make_tls_server_context()) {
    context->use_certificate_chain_file(certification_file);
    context->use_private_key_file(private_key_file, asio::ssl::context::pem);
  }

  LumivaneHTTPSServer::~LumivaneHTTPSServer() = default;

  void LumivaneHTTPSServer::after_bind() {
    if (!verify) {
      return;
    }
    // Any certificate completes the handshake; whether it is trusted is
    // decided afterwards, so that a refused client still gets an answer.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert | asio::ssl::verify_client_once);
    context->set_verify_callback([](bool, asio::ssl::verify_context &) {
      return true;
    });
  }

  void LumivaneHTTPSServer::accept() {
    accept_tls(*context, [this](const std::shared_ptr<Session> &session) {
      if (verify && !verify(session->connection->socket->native_handle())) {
        write(session, on_verify_failed);
        return;
      }
      read(session);
    });
  }
}  // namespace nvhttp
