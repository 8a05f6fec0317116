/**
 * @file src/http/http_download.h
 * @brief URL helpers over libcurl: percent-encoding, the host of a URL and
 *        downloading a URL into a file. They keep no state; any thread.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace httpshared {
  /** Every byte but letters, digits and "-._~" as "%XX" with upper-case digits. */
  std::string url_escape(const std::string &text);

  /** The host part of an absolute URL; empty when it cannot be parsed or has no host. */
  std::string url_host(const std::string &url);

  /** Bounds of one download. */
  struct download_limits_t {
    std::chrono::seconds timeout {30};  ///< the whole transfer, connection included
    std::uint64_t max_bytes = 16 * 1024 * 1024;  ///< largest body accepted
  };

  /**
   * @brief Download an http or https URL into a file, replacing it.
   *
   * Redirects are not followed and the server's certificate is verified.
   * The body goes to a temporary file beside the destination, which is
   * renamed over it only when the whole body arrived; the folder is created
   * when missing.
   *
   * @param ssl_version The least TLS version, in CURLOPT_SSLVERSION's numbering.
   * @return true when the body was received whole with a success status and
   *         stored. On false (reason logged: no connection, an HTTP error
   *         status, time-out, a body over the limit, a write error) the
   *         destination is left as it was.
   */
  bool download_file(const std::string &url, const std::string &file, long ssl_version, const download_limits_t &limits = {});
}  // namespace httpshared
