/**
 * @file src/http/simple_web/server_https.h
 * @brief The HTTPS server of the server layer: TLS 1.2 or newer over OpenSSL.
 */
#pragma once

#include <boost/asio/ssl.hpp>

#include "src/http/simple_web/server_http.h"

namespace SimpleWeb {
  using HTTPS = asio::ssl::stream<asio::ip::tcp::socket>;

  /** A TLS server context that refuses SSL 3, TLS 1.0 and 1.1 and compression. */
  inline asio::ssl::context make_tls_server_context() {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    return context;
  }

  template<>
  class Server<HTTPS>: public ServerBase<HTTPS> {
  public:
    /**
     * @param verify_file When given, clients must present a certificate that
     *        verifies against the certificates in this file.
     * @throws boost::system::system_error when a file cannot be loaded.
     */
    Server(const std::string &certification_file, const std::string &private_key_file, const std::string &verify_file = std::string()):
        ServerBase<HTTPS>(443),
        context(make_tls_server_context()) {
      context.use_certificate_chain_file(certification_file);
      context.use_private_key_file(private_key_file, asio::ssl::context::pem);
      if (!verify_file.empty()) {
        context.load_verify_file(verify_file);
        context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert | asio::ssl::verify_client_once);
      }
    }

  protected:
    asio::ssl::context context;

    void accept() override {
      accept_tls(context, [this](const std::shared_ptr<Session> &session) {
        read(session);
      });
    }
  };
}  // namespace SimpleWeb
