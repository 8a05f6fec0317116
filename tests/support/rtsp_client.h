/**
 * @file tests/support/rtsp_client.h
 * @brief The client side of the RTSP handshake, for end-to-end tests of the
 *        host's RTSP server on loopback.
 *
 * Written on sockets and OpenSSL directly, independent of the host's message
 * parser and ciphers, so that a fault shared by both ends cannot hide
 * itself. Like GameStream clients, it opens one connection per request and
 * reads the reply until the host closes; with a session key it speaks
 * encrypted RTSP ("rtspenc"), numbering its own frames 1, 2, ...
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {
  /** One RTSP answer as the client read it. */
  struct rtsp_reply_t {
    /** False when the host closed without sending anything. */
    bool answered = false;
    /** False when an encrypted answer did not decrypt or the text is no RTSP answer. */
    bool well_formed = false;
    int status = 0;
    std::string status_line;
    /** "Name: value" lines as sent, in order, split at the first ": ". */
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** The whole plaintext of the answer (decrypted when encrypted). */
    std::string text;
    /** Sequence numbers of the host's encrypted frames, in arrival order. */
    std::vector<std::uint32_t> frame_sequence_numbers;
    /** Bytes that followed the first answer before the host closed. */
    std::size_t trailing_bytes = 0;

    /** The value of the first header of that name; empty when absent. */
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
  };

  /** An encrypted frame as a test wants to send it, faults included. */
  struct rtsp_frame_t {
    std::string plaintext;
    bool encrypted_bit = true;
    bool corrupt_tag = false;
    /** Overrides the length word's low 31 bits. */
    std::optional<std::uint32_t> stated_length;
  };

  class rtsp_client_t {
  public:
    /** @param session_key 16 bytes for encrypted RTSP; none for plain. */
    rtsp_client_t(std::string address, std::uint16_t port, std::optional<std::string> session_key = std::nullopt);

    /** One request on its own connection: start line, "CSeq", the extra headers, then the body. */
    rtsp_reply_t request(const std::string &method, const std::string &target, const std::vector<std::pair<std::string, std::string>> &headers = {}, const std::string &body = {});

    rtsp_reply_t options();
    rtsp_reply_t describe();
    /** SETUP of "audio", "video" or "control". */
    rtsp_reply_t setup(const std::string &stream);
    /** ANNOUNCE with the body as a client sends it. */
    rtsp_reply_t announce(const std::string &sdp);
    rtsp_reply_t play();

    /** Plain bytes sent in the given pieces, each its own write; then the answer. */
    rtsp_reply_t send_segments(const std::vector<std::string> &segments);

    /** One frame (encrypted or faulty) on its own connection; then the answer. */
    rtsp_reply_t send_frame(const rtsp_frame_t &frame);

    /** The client's ANNOUNCE body with a few attributes replaced or added ("name" → "value"). */
    static std::string announce_sdp(const std::vector<std::pair<std::string, std::string>> &overrides = {});

    /** An encrypted frame as the host would check it: the IV letters C and R. */
    std::string seal(const rtsp_frame_t &frame, std::uint32_t sequence_number) const;

    std::string address;
    std::uint16_t port;
    std::chrono::milliseconds timeout {10000};
    /** The IPv4 address the client's connections leave from; empty for the system's choice. */
    std::string local_address;

  private:
    std::string target_for(const std::string &suffix) const;
    rtsp_reply_t exchange(const std::vector<std::string> &segments);
    rtsp_reply_t read_reply(const std::string &received) const;

    std::optional<std::string> key;
    int next_cseq = 1;
    std::uint32_t next_frame_number = 1;
  };
}  // namespace test_support
