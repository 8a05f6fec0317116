/**
 * @file src/gamestream/nvhttp.h
 * @brief The GameStream host service: a plain HTTP server on the base port
 *        and an HTTPS server on the base port minus 5 that serves only
 *        paired, enabled clients.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "src/core/crypto.h"
#include "src/gamestream/nvhttp_https.h"
#include "src/gamestream/nvhttp_replies.h"
#include "src/gamestream/service.h"
#include "src/http/simple_web/server_http.h"
#include "src/core/thread_safe.h"

namespace nvhttp {
  using http_server_t = SimpleWeb::Server<SimpleWeb::HTTP>;
  using https_server_t = LumivaneHTTPSServer;

  /** Newly paired client certificates on their way to the HTTPS client check. */
  using cert_queue_t = safe::queue_t<crypto::x509_ptr>;

  /** How many newly paired certificates wait at most; more drop the waiting ones. */
  inline constexpr std::uint32_t paired_cert_queue_capacity = 30;

  /**
   * The host's private key and certificate as PEM text, read from their
   * files by each `start` before the servers run; pairing signs and sends
   * with them.
   */
  extern std::string server_key_pem;
  extern std::string server_cert_pem;


  /**
   * @brief The HTTPS client check: admits a client whose certificate is
   *        trusted and whose device is enabled. Takes the client-store lock.
   *
   * First moves every waiting newly paired certificate from `paired_cert_queue`
   * into the certificate store. A certificate that does not verify is
   * reported through `server`, the HTTPS server that runs the check.
   *
   * @return 1 to admit, 0 to refuse.
   */
  int verify_client(https_server_t &server, cert_queue_t &paired_cert_queue, SSL *ssl);

  /** The reply to a refused HTTPS client: status_code 401 and the reason, as XML. */
  void reply_unauthorized(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request);
}  // namespace nvhttp
