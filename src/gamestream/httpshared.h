/**
 * @file src/gamestream/httpshared.h
 * @brief The host's identity and the web interface's credentials: server
 *        certificate and key, allowed origin class, the credentials file,
 *        and the unique id that the client store keeps.
 */
#pragma once

#include <string>

#include "src/gamestream/client_store.h"
#include "src/net/network.h"

namespace httpshared {
  /** The widest address class allowed to use the web interface. */
  extern net::addr_class_e origin_web_ui_allowed;

  /**
   * @brief Set up what the GameStream host and the web interface need before
   *        they start: origin class, unique id and per-run files in
   *        fresh-state mode, certificate and key, credentials.
   *
   * Makes a new key and certificate when either file is missing, and loads
   * the credentials when the credentials file holds them. Call once, on the
   * main thread, before any server starts.
   *
   * @return 0, or -1 (reason logged) when the certificate or key could not
   *         be made or present credentials could not be loaded.
   */
  int init();

  /**
   * @brief Write a new 2048-bit RSA key and its self-signed certificate.
   *
   * Creates the missing folders. The key file is owner-only (0600) from its
   * creation; the certificate is 0644.
   *
   * @return 0, or -1 after an error line; files written before a failing
   *         step stay.
   */
  int create_server_cert(const std::string &pkey_path, const std::string &cert_path);

  /**
   * True when the file reads as JSON holding "username", "password" and
   * "salt" at its top level; false, after an error line, for a file that
   * cannot be read (a folder, say).
   */
  bool credentials_exist(const std::string &path);

  /**
   * @brief Copy "username", "password" (the hash) and "salt" from the file
   *        into `config::general`.
   * @return 0, or -1 after an error line (members copied before the error stay).
   */
  int load_credentials(const std::string &path);

  /**
   * @brief Store a user name with a new salt and the password's hash,
   *        keeping the file's other members.
   *
   * The hash is SHA-256 over the password followed by the salt, as 64
   * upper-case hex digits of the digest read from its last byte to its
   * first. Holds the client-store lock, and the file's rewrite lock (see
   * `nvhttp::rewrite_lock_path`) against other processes, from reading to
   * writing, since the file is by default the client state file. The file
   * is replaced whole: a failed write leaves the old one.
   *
   * @return 0, or -1 after an error line; an unreadable file is left untouched.
   */
  int save_credentials(const std::string &path, const std::string &username, const std::string &password);

  /** The stored form of a password with its salt (see `save_credentials`). */
  std::string hash_password(const std::string &password, const std::string &salt);
}  // namespace httpshared
