/**
 * @file src/gamestream/nvhttp_https.cpp
 * @brief The GameStream host's HTTPS server with its post-handshake client check.
 */
#include "src/gamestream/nvhttp_https.h"

#include <chrono>

#include "src/core/crypto.h"
#include "src/core/util.h"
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

    /**
     * The client's certificate as hex of its SHA-256 digest: what tells two
     * paired clients apart, as stock clients all send one uniqueid. Empty
     * when the client sent none.
     */
    std::string certificate_identity(SSL *ssl) {
      crypto::x509_ptr peer {SSL_get1_peer_certificate(ssl)};
      const auto digest = crypto::der_digest(peer.get());
      return digest ? util::bytes_to_hex(digest->data(), digest->data() + digest->size()) : std::string {};
    }
  }  // namespace

  LumivaneHTTPSServer::LumivaneHTTPSServer(const std::string &certification_file, const std::string &private_key_file):
      SimpleWeb::ServerBase<LumivaneHTTPS>(443),
      context(SimpleWeb::make_tls_server_context()),
      unverified_client_log(warning, "SSL Verification error :: ", unverified_client_log_interval) {
    context->use_certificate_chain_file(certification_file);
    context->use_private_key_file(private_key_file, asio::ssl::context::pem);
  }

  LumivaneHTTPSServer::~LumivaneHTTPSServer() = default;

  void LumivaneHTTPSServer::report_unverified_client(const char *verification_error) {
    unverified_client_log.occurred(verification_error);
  }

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
      auto *ssl = session->connection->socket->native_handle();
      if (verify && !verify(ssl)) {
        write(session, on_verify_failed);
        return;
      }
      session->connection->client_identity = certificate_identity(ssl);
      // A session made now carries the identity in its request.
      read(std::make_shared<Session>(session->connection));
    });
  }
}  // namespace nvhttp
