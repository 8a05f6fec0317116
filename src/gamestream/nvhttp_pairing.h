/**
 * @file src/gamestream/nvhttp_pairing.h
 * @brief PIN pairing of GameStream clients: the four-phase "/pair" exchange,
 *        the table of pairing sessions and the PIN entry.
 *
 * A client proves that it knows the PIN the administrator typed, the host
 * proves the same, and the client's certificate becomes trusted. Every
 * function here runs under the client-store lock: `pair` and `submit_pin`
 * take it themselves; the phases, `pair_fail` and `remove_pair_session` run
 * under their caller's hold. Nothing here writes a PIN, salt, key, challenge
 * or secret to the log.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "src/core/crypto.h"
#include "src/gamestream/nvhttp.h"

namespace nvhttp {
  /** The last phase a pairing session entered. */
  enum class pairing_phase_e {
    none,  ///< created, waiting for the PIN
    getservercert,  ///< PIN applied, key derived
    clientchallenge,
    serverchallengeresp,
    clientpairingsecret,  ///< the session is removed at the end of this phase
  };

  /** The parked getservercert reply, from whichever server the request came. */
  using pending_response_t = std::variant<std::monostate, std::shared_ptr<SimpleWeb::Response>>;

  /** One pairing session, owned by `pair_sessions`. */
  struct pairing_state_t {
    struct {
      std::string uniqueid;  ///< also the table key
      std::string cert;  ///< the client certificate as PEM text
      std::string name;  ///< given with the PIN; empty for a console PIN
      std::string device_name;  ///< the "devicename" argument of the waiting getservercert: what the client calls itself
      std::string address;  ///< the address the waiting getservercert came from, as text
    } client;

    std::optional<crypto::aes_t> cipher_key;  ///< derived from salt and PIN
    crypto::pkey_ptr signing_key;  ///< the host key that signs the server secret; parsed when the session is made
    std::vector<std::uint8_t> client_hash;  ///< what phase 3 decrypted
    std::string server_secret;
    std::string server_challenge;
    pending_response_t pending_response;
    std::string salt;  ///< as sent, hex text
    pairing_phase_e last_phase = pairing_phase_e::none;

    /** Order of creation: a lower number is an older session. */
    std::uint64_t sequence = 0;

    /** When the session is dropped unless the client or the administrator moves it on. */
    std::chrono::steady_clock::time_point expires_at;
  };

  /**
   * The pairing sessions by client uniqueid; guarded by the client-store
   * lock. The GameStream host empties it when its servers stop.
   */
  extern std::unordered_map<std::string, pairing_state_t> pair_sessions;

  /**
   * Pairing sessions that may exist at once. Anybody on the network can open
   * one, so a getservercert for a new uniqueid beyond this is refused.
   */
  constexpr std::size_t max_pair_sessions = 16;

  /**
   * Pairing sessions one client address may hold at once: a small share of
   * `max_pair_sessions`, so that one machine cannot keep every other client
   * from pairing.
   */
  constexpr std::size_t max_pair_sessions_per_address = 4;

  /**
   * How long a session lives after the last step of its client or of the
   * administrator. An expired session is removed with its parked reply,
   * which closes the waiting client's connection.
   */
  constexpr std::chrono::seconds pair_session_timeout {300};

  using pairing_clock_t = std::chrono::steady_clock::time_point (*)();

  /** The clock of session time-outs; read and replaced (by tests) under the client-store lock. */
  extern pairing_clock_t pairing_clock;

  /**
   * Reads one line typed for the console PIN entry; nullopt when the console
   * has no more input. May block for as long as nobody types.
   */
  using console_pin_reader_t = std::function<std::optional<std::string>()>;

  /** Writes one line of the console PIN entry's answer. */
  using console_line_writer_t = std::function<void(const std::string &line)>;

  /** Writes `line` and a line break to standard output. */
  void write_console_line(const std::string &line);

  /**
   * Writes the prompt "Please insert pin: " to `out` and reads one line from
   * `in`, as typed; nullopt at the end of the input.
   */
  std::optional<std::string> read_console_pin(std::istream &in, std::ostream &out);

  /**
   * Replaces the console PIN reader, by default `read_console_pin` on
   * standard input and output, and the writer of its answers, by default
   * `write_console_line`; takes the client-store lock; any thread.
   */
  void set_console_pin_reader(console_pin_reader_t reader, console_line_writer_t writer = write_console_line);

  /**
   * @brief The "/pair" handler of the HTTP and of the HTTPS server; runs on
   *        the server's thread.
   *
   * Answers with an XML reply, except for a getservercert request, whose
   * reply is parked in its session until `submit_pin` (or, in console mode,
   * the PIN typed on standard input, read on a thread of its own) completes
   * phase 1. A getservercert
   * without "salt" or with a "clientcert" that is missing or no hex text is
   * refused (paired 0, status 400) before any session is touched. While a
   * request of the same uniqueid waits for its PIN, one with the same client
   * certificate takes its place (the earlier reply is answered paired 0,
   * status 400) and one with another certificate is refused (status 503).
   * A new session beyond `max_pair_sessions`, or beyond
   * `max_pair_sessions_per_address` for its client's address, is refused
   * (status 503). A waiting request lives only as long as its connection:
   * when the client hangs up, its session is dropped at once. A request
   * whose handling throws is answered paired 0, status 400, and its session
   * removed.
   */
  template<class T>
  void pair(cert_queue_t &paired_cert_queue, resp_t<T> response, req_t<T> request);

  /** Phase 1: derive the key from the session's salt and the PIN; reply with the host certificate. */
  void getservercert(pairing_state_t &session, boost::property_tree::ptree &tree, std::string_view pin);

  /** Phase 2: answer the client's encrypted challenge with the host's hash and challenge. */
  void clientchallenge(pairing_state_t &session, boost::property_tree::ptree &tree, std::string_view challenge);

  /** Phase 3: keep the client's hash; reply with the host secret and its signature. A secret the session's key cannot sign fails the pairing. */
  void serverchallengeresp(pairing_state_t &session, boost::property_tree::ptree &tree, std::string_view encrypted_response);

  /**
   * Phase 4: check the client's hash and signature; when both hold, hand the
   * certificate to the HTTPS client check and store the device. The session
   * is removed in every case.
   */
  void clientpairingsecret(pairing_state_t &session, cert_queue_t &paired_cert_queue, boost::property_tree::ptree &tree, std::string_view pairing_secret);

  /**
   * The failure reply of a phase (paired 0, status 400, `reason`); removes
   * the session, releasing a parked reply unanswered. `session` is gone
   * afterwards.
   */
  void pair_fail(pairing_state_t &session, boost::property_tree::ptree &tree, const std::string &reason);

  /** Removes the session of `uniqueid`, if any. */
  void remove_pair_session(const std::string &uniqueid);

  /** The pairing request a PIN went to, as its client sent it, so the administrator can tell a stranger's request. */
  struct pin_recipient_t {
    std::string device_name;  ///< the request's "devicename" argument; empty when it had none
    std::string address;  ///< the address the request came from, as text
  };

  /**
   * @brief The administrator's PIN for the waiting client; takes the
   *        client-store lock; any thread.
   *
   * The PIN goes to the oldest session whose getservercert reply is parked;
   * a session without a parked reply never takes one.
   * @return the request the PIN went to, only when its parked getservercert
   *         reply was written; nullopt when no session waits, the PIN is not
   *         four ASCII digits (the session keeps waiting) or phase 1 failed.
   */
  std::optional<pin_recipient_t> submit_pin(const std::string &pin, const std::string &name);
}  // namespace nvhttp
