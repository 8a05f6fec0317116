/**
 * @file src/gamestream/nvhttp_https.h
 * @brief The GameStream host's HTTPS server: TLS 1.2 or newer, a client
 *        certificate required, and a check after each handshake that
 *        decides whether the client is served or refused.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "src/http/simple_web/server_base.h"

namespace boost::asio::ssl {
  class context;
}  // namespace boost::asio::ssl

namespace nvhttp {
  /**
   * @brief A TLS stream over TCP that says goodbye when it goes: its
   *        destructor sends the TLS close_notify alert.
   *
   * The peer's own close_notify is taken only when it has already arrived:
   * a peer that neither answers nor closes never holds the server thread.
   * Every error of the shutdown is ignored. Defined with the server, the
   * only code that needs its Asio side.
   */
  class LumivaneHTTPS;
}  // namespace nvhttp

namespace SimpleWeb {
  extern template class ServerBase<nvhttp::LumivaneHTTPS>;
}  // namespace SimpleWeb

namespace nvhttp {
  /**
   * @brief Log that a client's certificate did not verify: "SSL Verification
   *        error :: " + `verification_error` at warning level, at most once a
   *        minute; the next line after held-back refusals ends with their
   *        count. Any thread may call.
   */
  void report_unverified_client(const char *verification_error);

  /**
   * @brief The HTTPS server: every client must present a certificate, which
   *        `verify` then judges once the handshake is done.
   *
   * A client `verify` refuses gets `on_verify_failed` as the answer to its
   * connection, without its request being read. Without `verify` every
   * handshaken connection is served.
   */
  class LumivaneHTTPSServer: public SimpleWeb::ServerBase<LumivaneHTTPS> {
  public:
    /**
     * @param certification_file PEM certificate chain the server presents.
     * @param private_key_file PEM private key of that certificate.
     * @throws boost::system::system_error when either file cannot be loaded.
     */
    LumivaneHTTPSServer(const std::string &certification_file, const std::string &private_key_file);
    ~LumivaneHTTPSServer() override;

    /** The client check: non-zero admits the connection. Runs on the server's thread. */
    std::function<int(SSL *)> verify;

    /** The reply to a connection that `verify` refused. */
    std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>)> on_verify_failed;

  protected:
    std::unique_ptr<boost::asio::ssl::context> context;

    /** Asks every client for a certificate when a client check is set. */
    void after_bind() override;

    /** Accepts, runs the TLS handshake within the request time-out, then the client check. */
    void accept() override;
  };
}  // namespace nvhttp
