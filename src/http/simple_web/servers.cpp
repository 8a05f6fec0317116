/**
 * @file src/http/simple_web/servers.cpp
 * @brief The plain HTTP and the HTTPS server, compiled once for every user.
 */
#include "src/http/simple_web/server_base_impl.h"
#include "src/http/simple_web/server_http.h"
#include "src/http/simple_web/server_https.h"

namespace SimpleWeb {
  // The headers declare both instantiations extern, so these two lines emit the member code that
  // every other unit links against.
  template class ServerBase<HTTP>;
  template class ServerBase<HTTPS>;

  Server<HTTP>::Server():
      ServerBase<HTTP>(80) {}

  void Server<HTTP>::accept() {
    auto connection = create_connection(*io_service);
    // The handler's copy of connection keeps the socket alive until the accept completes.
    acceptor->async_accept(*connection->socket, [this, connection](const error_code &ec) {
      // Taken before anything goes through this; without a lock the handler leaves the server
      // untouched.
      auto lock = connection->handler_runner->continue_lock();
      if (!lock) {
        return;
      }
      if (auto session = on_accept(connection, ec)) {
        read(session);
      }
    });
  }

  std::unique_ptr<asio::ssl::context> make_tls_server_context() {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // TLS 1.2 only with forward secrecy and authenticated encryption: no
    // static-RSA key exchange, no CBC. TLS 1.3's own suites are all of that kind.
    constexpr auto tls12_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
    // This call governs suites up to TLS 1.2; OpenSSL configures the TLS 1.3 suites separately.
    if (SSL_CTX_set_cipher_list(context->native_handle(), tls12_ciphers) != 1) {
      BOOST_LOG(error) << "TLS: cipher list [" << tls12_ciphers << "] was refused; OpenSSL's defaults stay";
    }
    return context;
  }

  Server<HTTPS>::Server(const std::string &certification_file, const std::string &private_key_file, const std::string &verify_file):
      ServerBase<HTTPS>(443),
      context(make_tls_server_context()) {
    context->use_certificate_chain_file(certification_file);
    // Loaded after the certificate, so OpenSSL can reject a key that does not match it.
    context->use_private_key_file(private_key_file, asio::ssl::context::pem);
    if (!verify_file.empty()) {
      context->load_verify_file(verify_file);
      // verify_peer alone would still admit a client that sends no certificate;
      // verify_fail_if_no_peer_cert ends that handshake.
      context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert | asio::ssl::verify_client_once);
    }
  }

  // Defined here because the header only forward-declares the context type, and unique_ptr needs
  // the complete type to delete it.
  Server<HTTPS>::~Server() = default;

  void Server<HTTPS>::accept() {
    accept_tls(*context, [this](const std::shared_ptr<Session> &session) {
      read(session);
    });
  }
}  // namespace SimpleWeb
