/**
 * @file tests/support/gamestream_client.h
 * @brief The client side of the GameStream protocol, for end-to-end tests
 *        against a host on loopback.
 *
 * Written on OpenSSL and libcurl directly, independent of the host's own
 * crypto and hex helpers, so that a fault shared by both sides of an exchange
 * cannot hide itself. The client has its own RSA key and self-signed
 * certificate, pairs over HTTP by PIN as a Moonlight client does, and then
 * makes HTTPS requests with that certificate.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>
#include <curl/curl.h>

namespace test_support {
  /** One request as the client saw it. */
  struct http_reply_t {
    CURLcode curl_code = CURLE_OK;  ///< CURLE_OK when a whole reply arrived
    long http_status = 0;  ///< 0 when no reply arrived
    std::string body;
  };

  /** A GameStream reply: the HTTP exchange and its XML document. */
  struct xml_reply_t {
    http_reply_t http;
    /** Empty when the body is well-formed XML 1.0 (or empty); else a strict parser's complaint. */
    std::string xml_fault;
    boost::property_tree::ptree tree;  ///< empty when the body is no well-formed XML document

    /** The protocol status ("root.<xmlattr>.status_code"), or -1 when absent. */
    int status_code() const;

    /** "root.<xmlattr>.status_message", or empty. */
    std::string status_message() const;

    /** The text of element "root.<name>", or empty when absent. */
    std::string element(const std::string &name) const;

    /** True when the element "root.<name>" is present. */
    bool has_element(const std::string &name) const;
  };

  /** A GameStream host's address as the client knows it. */
  struct host_address_t {
    std::string address = "127.0.0.1";
    std::uint16_t http_port = 0;
    std::uint16_t https_port = 0;
  };

  class gamestream_client_t;

  /** The arguments of a launch or resume, as a client sends them. */
  struct launch_arguments_t {
    /** Hex of the 16-byte session key; a fresh random key unless a test sets another text. */
    std::string rikey;
    std::string rikeyid = "1";
    std::optional<std::string> appid = "0";
    std::string mode = "1920x1080x60";
    std::optional<std::string> local_audio_play_mode = "0";
    std::optional<std::string> corever;
    std::string surround_audio_info = "196610";
    /** More "name=value" pairs joined by '&', added as they stand. */
    std::string extra;

    launch_arguments_t();

    /** The session key's bytes, for the client's encrypted RTSP. */
    std::string key() const;
  };

  /**
   * @brief One pairing attempt, phase by phase, with the client's checks of
   *        the host's answers.
   *
   * The PIN is the one the client shows its user; the host must be given the
   * same PIN for the host's proof to check out. Each phase sends what a
   * genuine client sends; tests that need to send something else use
   * `send_phase` with their own bytes.
   */
  class pairing_t {
  public:
    pairing_t(gamestream_client_t &client, std::string pin);

    /**
     * Starts the getservercert request; its reply only arrives once the host
     * has the PIN. With a `salt_text`, that text is sent as the salt instead
     * of the hex of 16 random bytes (the key is then derived from the bytes
     * of its first 32 characters). With a `cert_text`, that text is sent as
     * the client certificate instead of the client's own.
     */
    std::future<xml_reply_t> start_getservercert(std::optional<std::string> salt_text = std::nullopt, std::optional<std::string> cert_text = std::nullopt);

    /** Remembers the host certificate of a successful getservercert reply. */
    void take_getservercert_reply(const xml_reply_t &reply);

    /** Sends an encrypted random challenge; keeps what the host answers. */
    xml_reply_t clientchallenge();

    /** Sends the encrypted client hash and checks the host's pairing secret. */
    xml_reply_t serverchallengeresp();

    /** Sends the client secret and its signature. */
    xml_reply_t clientpairingsecret();

    /** The final request: "pairchallenge" over HTTPS with the client's certificate. */
    xml_reply_t pairchallenge();

    /** What a genuine client sends as "clientpairingsecret": secret, then its signature. */
    std::string client_pairing_secret() const;

    /** GET "/pair" over HTTP with `argument` = hex of `bytes`. */
    xml_reply_t send_phase(std::string_view argument, std::string_view bytes);

    /**
     * After `serverchallengeresp`: true when the host's hash proved that it
     * derived the same key (same PIN) and its signature verified under the
     * certificate it sent.
     */
    bool host_proved_pin = false;

    /** The AES key derived from the salt and the PIN. */
    std::string key;

  private:
    gamestream_client_t &client;
    std::string pin;
    std::string salt;
    std::string host_cert_pem;
    std::string client_challenge;
    std::string host_hash;
    std::string host_challenge;
    std::string client_secret;

    /** The path of a getservercert request; remembers the salt and derives the key. */
    std::string getservercert_path(std::optional<std::string> salt_text, std::optional<std::string> cert_text);
  };

  /** What `gamestream_client_t::pair` saw. */
  struct pair_outcome_t {
    xml_reply_t getservercert;
    xml_reply_t clientchallenge;
    xml_reply_t serverchallengeresp;
    xml_reply_t clientpairingsecret;
    xml_reply_t pairchallenge;
    bool host_proved_pin = false;

    /** The host answered paired 1 in phase 4 and in the final challenge. */
    bool paired() const;
  };

  /**
   * @brief A GameStream client with its own identity.
   *
   * Requests time out after `request_timeout`; the getservercert request,
   * which waits for the PIN, after `pin_timeout`. Not thread-safe, except
   * that one getservercert may run while the caller delivers the PIN.
   */
  class gamestream_client_t {
  public:
    /**
     * Makes a new 2048-bit RSA key and its self-signed certificate. The
     * uniqueid is `uniqueid`, or a random one when it is empty (stock clients
     * all send "0123456789ABCDEF").
     */
    explicit gamestream_client_t(host_address_t host, std::string uniqueid = {});

    /** GET over plain HTTP; `path_and_query` starts with '/'. */
    xml_reply_t get_http(std::string_view path_and_query) const;

    /**
     * GET over HTTPS presenting the client's certificate. Once the client has
     * learnt the host's certificate by pairing, only that certificate is
     * trusted; before, any server certificate is accepted.
     */
    xml_reply_t get_https(std::string_view path_and_query) const;

    /**
     * The whole pairing: getservercert, then `enter_pin` (which gives the
     * host its PIN by whatever way the test exercises), then the three other
     * phases over HTTP and "pairchallenge" over HTTPS. Stops after the first
     * reply whose protocol status is not 200. The client's own check of the
     * host's proof does not stop it, so that the host's check of phase 4 is
     * always exercised.
     */
    pair_outcome_t pair(std::string pin, const std::function<void()> &enter_pin);

    /** "/applist" over HTTPS. */
    xml_reply_t applist() const;

    /** "/launch" over HTTPS. */
    xml_reply_t launch(const launch_arguments_t &arguments) const;

    /** "/resume" over HTTPS. */
    xml_reply_t resume(const launch_arguments_t &arguments) const;

    /** "/cancel" over HTTPS. */
    xml_reply_t cancel() const;

    /** "/appasset" over HTTPS; the reply's body is the image. */
    xml_reply_t appasset(std::string_view app_id) const;

    /** "/pair?uniqueid=...&" + `arguments`. */
    std::string pair_path(std::string_view arguments) const;

    const std::string &uniqueid() const {
      return unique_id;
    }

    const std::string &cert_pem() const {
      return certificate_pem;
    }

    const std::string &key_pem() const {
      return private_key_pem;
    }

    /** The host certificate learnt by pairing; empty before. */
    std::string host_cert_pem;

    host_address_t host;
    std::chrono::milliseconds request_timeout {10000};
    std::chrono::milliseconds pin_timeout {20000};
    /** The address the client's requests leave from (another loopback address, say); empty for the system's choice. */
    std::string local_address;

  private:
    friend class pairing_t;

    xml_reply_t get(const std::string &url, bool with_client_cert, std::chrono::milliseconds timeout) const;
    std::string launch_query(const launch_arguments_t &arguments) const;

    std::string unique_id;
    std::string certificate_pem;
    std::string private_key_pem;
  };

  /** Lower-case hex of bytes, as Moonlight writes it. */
  std::string to_hex(std::string_view bytes);

  /** Hex text to bytes; empty when the text is not even-length hex. */
  std::string from_hex(std::string_view text);
}  // namespace test_support
