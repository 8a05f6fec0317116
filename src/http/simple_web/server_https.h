/**
 * @file src/http/simple_web/server_https.h
 * @brief The HTTPS server of the server layer: TLS 1.2 or newer over OpenSSL.
 */
#pragma once

#include <memory>
#include <string>

#include "src/http/simple_web/server_http.h"

namespace boost::asio::ssl {
  class context;
}  // namespace boost::asio::ssl

namespace SimpleWeb {
  /**
   * A TLS server context that refuses SSL 3, TLS 1.0 and 1.1 and compression,
   * and offers TLS 1.2 only with ECDHE key exchange and AEAD ciphers.
   */
  std::unique_ptr<asio::ssl::context> make_tls_server_context();

  extern template class ServerBase<HTTPS>;

  template<>
  class Server<HTTPS>: public ServerBase<HTTPS> {
  public:
    /**
     * @param verify_file When given, clients must present a certificate that
     *        verifies against the certificates in this file.
     * @throws boost::system::system_error when a file cannot be loaded.
     */
    Server(const std::string &certification_file, const std::string &private_key_file, const std::string &verify_file = std::string());
    ~Server() override;

  protected:
    std::unique_ptr<asio::ssl::context> context;

    void accept() override;
  };
}  // namespace SimpleWeb
