/**
 * @file src/stream/rtsp_connection.h
 * @brief One accepted RTSP connection: reading its one request, plain or as
 *        AES-GCM frames, and writing answers back the same way.
 *
 * Everything here runs on the RTSP handler thread.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/stream/launch_session.h"
#include "src/stream/rtsp_message.h"

namespace rtsp_stream {
  using tcp = boost::asio::ip::tcp;
  using launch_session_ptr = std::shared_ptr<launch_session_t>;

  /** Everything one request needs (header, payload, or an encrypted frame with its header) fits this. */
  inline constexpr std::size_t max_rtsp_message_size = 2048;

  /** Bytes in front of an encrypted frame's ciphertext: length word, sequence number, tag. */
  inline constexpr std::size_t encrypted_frame_header_size = 24;

  /** Receives each complete request of a connection. */
  using message_handler_t = std::function<void(tcp::socket &sock, launch_session_ptr launch_session, msg_t msg)>;

  /**
   * @brief One accepted connection, alive while an operation of it is pending.
   */
  class socket_t: public std::enable_shared_from_this<socket_t> {
  public:
    socket_t(boost::asio::io_context &io_context, message_handler_t on_message);

    /** Arms the next read: header bytes of a plain request, or an encrypted frame's header. */
    void read();

    /** Closes the connection, unanswered, unless its request was handled within `timeout`. */
    void close_after(std::chrono::milliseconds timeout);

    void handle_read_plaintext(const boost::system::error_code &ec, std::size_t bytes);
    void read_plaintext_payload();
    void handle_plaintext_payload(const boost::system::error_code &ec, std::size_t bytes);
    void handle_read_encrypted_header(const boost::system::error_code &ec, std::size_t bytes);
    void handle_read_encrypted(const boost::system::error_code &ec, std::size_t bytes);

    tcp::socket sock;
    std::array<char, max_rtsp_message_size> buffer {};
    /** Just behind the blank line that ends a plain request's header. */
    std::size_t crlf = 0;
    /** Where the next read writes. */
    std::size_t fill_pos = 0;
    launch_session_ptr launch_session;
    message_handler_t on_message;
    /** The connection's place under its address's connection cap, given back when the connection goes. */
    std::shared_ptr<void> admission;

  private:
    boost::asio::steady_timer deadline;

    /** Answers 400 and closes. */
    void reject();
    void close(std::string_view step);
    /** Length of the ciphertext of the frame whose header sits at `fill_pos`. */
    std::uint32_t encrypted_length() const;
  };

  /**
   * @brief Answer with protocol "RTSP/1.0"; the options and payload stay the
   *        caller's. Encrypted when the launch session has a cipher.
   */
  void respond(tcp::socket &sock, launch_session_t &session, POPTION_ITEM options, int status_code, const char *status_text, int sequence_number, std::string_view payload);

  /** 400 "BAD REQUEST", sequence number 0, no options or payload. */
  void respond_bad_request(tcp::socket &sock, launch_session_t &session);

  /** Write the response: two plain writes, or one encrypted frame numbered by the launch session. */
  void send_response(tcp::socket &sock, launch_session_t &session, PRTSP_MESSAGE response);

  /** Write all bytes; an empty buffer writes nothing. @return 0, or -1 after logging. */
  int send(tcp::socket &sock, std::string_view bytes);

  /** The debug dump of a received message (secret option values redacted). */
  void print_msg(PRTSP_MESSAGE msg);

  /**
   * @brief The number reader of RTSP: the characters after the first count
   *        as decimal digits (each adds its distance from '0'), a leading '-'
   *        negates, and the sum wraps on 64 bits. 0 for an empty text.
   */
  std::int64_t decimal_from_view(const char *first, const char *last);

  /** The 12-byte AES-GCM IV of an RTSP frame: sequence number (little-endian), six zeros, two direction letters. */
  std::array<std::uint8_t, 12> frame_iv(std::uint32_t sequence_number, char first_letter);
}  // namespace rtsp_stream
