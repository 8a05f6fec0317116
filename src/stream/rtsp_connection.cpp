/**
 * @file src/stream/rtsp_connection.cpp
 * @brief The read chain of one RTSP connection and the writing of answers.
 */
#include "src/stream/rtsp_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "src/core/byte_order.h"
#include "src/core/logging.h"

namespace rtsp_stream {
  namespace {
    namespace asio = boost::asio;

    // Ends the header part. Its length of 4 also sets how far the search steps back between reads.
    constexpr std::string_view blank_line = "\r\n\r\n";
    // Top bit of a frame's first word; the other 31 bits hold the length of the ciphertext.
    constexpr std::uint32_t encrypted_frame_bit = 0x80000000;

    /** Option values that are tokens of the session: logged by name only. */
    bool is_secret_option(const char *name) {
      return std::strcmp(name, "X-LV-Ping-Payload") == 0 || std::strcmp(name, "X-LV-Connect-Data") == 0;
    }

    /** A text of the client's message for a log line; a missing one shows as "[]". */
    std::string client_text(const char *text) {
      return logging::client_text_in_brackets(text ? text : "");
    }

    /** Parses a complete request; null after logging when it is malformed. */
    msg_t parse(const char *text, std::size_t length) {
      // The struct comes from malloc because it is filled and released through the C parser's
      // conventions.
      msg_t msg {static_cast<PRTSP_MESSAGE>(std::malloc(sizeof(RTSP_MESSAGE)))};
      if (!msg) {
        BOOST_LOG(error) << "Malformed RTSP message: [" << RTSP_ERROR_NO_MEMORY << ']';
        return nullptr;
      }
      if (auto status = rtsp_parse_message(msg.get(), text, static_cast<int>(length))) {
        BOOST_LOG(error) << "Malformed RTSP message: [" << status << ']';
        // release keeps the deleter of msg_t from running on a message that was not fully parsed;
        // the bare struct is all that is freed.
        std::free(msg.release());
        return nullptr;
      }
      return msg;
    }

    /** The option list as header text, with secret values redacted. */
    std::string header_dump(PRTSP_MESSAGE response, std::string_view header_text) {
      // Without a secret the text that was already serialised is reused. Otherwise the message is
      // serialised again from a copy with replaced values.
      bool has_secret = false;
      for (auto option = response->options; option; option = option->next) {
        has_secret = has_secret || is_secret_option(option->name);
      }
      if (!has_secret) {
        return std::string {header_text};
      }
      // A shallow copy: its option list is swapped for local nodes below, so the response that is
      // about to be sent keeps its real values.
      RTSP_MESSAGE redacted = *response;
      std::vector<OPTION_ITEM> nodes;
      for (auto option = response->options; option; option = option->next) {
        nodes.push_back(OPTION_ITEM {0, option->name, is_secret_option(option->name) ? const_cast<char *>("[redacted]") : option->content, nullptr});
      }
      // Linked after the vector is complete, because push_back may move the nodes and leave
      // earlier pointers dangling.
      for (std::size_t i = 1; i < nodes.size(); ++i) {
        nodes[i - 1].next = &nodes[i];
      }
      redacted.options = nodes.data();
      int length = 0;
      char *text = rtsp_serialize_message(&redacted, &length);
      // Out of memory costs the log its header text and nothing else; the answer is still sent.
      if (!text) {
        return {};
      }
      std::string dump {text, static_cast<std::size_t>(length)};
      std::free(text);
      return dump;
    }
  }  // namespace

  // Adds the digits from the last to the second, then treats the first character as a sign or as
  // the top digit. "135" gives 5 + 30 = 35, then 100 more; "-42" gives 42, then negated.
  // Characters are not checked, so the caller has to make sure they are digits.
  std::int64_t decimal_from_view(const char *first, const char *last) {
    if (first == last) {
      return 0;
    }
    // Unsigned arithmetic wraps as the two's-complement sum would, without overflow.
    std::uint64_t sum = 0;
    std::uint64_t weight = 1;
    for (auto digit = last - 1; digit > first; --digit) {
      // The difference is widened as a signed number first, so a character below '0' counts as
      // negative.
      sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(*digit - '0')) * weight;
      weight *= 10;
    }
    if (*first == '-') {
      return static_cast<std::int64_t>(0 - sum);
    }
    return static_cast<std::int64_t>(sum + static_cast<std::uint64_t>(static_cast<std::int64_t>(*first - '0')) * weight);
  }

  // Bytes 0 to 3 hold the number in little-endian order, although the frame header carries it
  // big-endian; bytes 4 to 9 stay zero. The letter, 'C' for requests and 'H' for answers, keeps
  // the IVs of the two directions apart when their numbers are equal.
  std::array<std::uint8_t, 12> frame_iv(std::uint32_t sequence_number, char first_letter) {
    std::array<std::uint8_t, 12> iv {};
    byte_order::store_le32(iv.data(), sequence_number);
    iv[10] = static_cast<std::uint8_t>(first_letter);
    iv[11] = 'R';
    return iv;
  }

  // Starts nothing by itself. Before read is called, launch_session must be set, since read looks
  // at its cipher, and the object must be owned by a shared_ptr, since the handlers take
  // shared_from_this.
  socket_t::socket_t(asio::io_context &io_context, message_handler_t on_message):
      sock(io_context),
      on_message(std::move(on_message)),
      deadline(io_context) {}

  void socket_t::close_after(std::chrono::milliseconds timeout) {
    // Setting a new expiry cancels an earlier wait, whose handler then leaves through its error
    // test.
    deadline.expires_after(timeout);
    // The wait holds no owner: a connection done with its request goes at once and cancels it.
    deadline.async_wait([weak = weak_from_this(), timeout](const boost::system::error_code &ec) {
      auto self = weak.lock();
      if (ec || !self) {
        return;
      }
      BOOST_LOG(debug) << "RTSP: no whole request within [" << timeout.count() << "] ms, connection closed";
      boost::system::error_code ignored;
      // Closing makes a pending read finish with operation_aborted. The read handlers return
      // silently on that and let go of the connection.
      self->sock.close(ignored);
    });
  }

  void socket_t::read() {
    // The cipher decides the framing. Encrypted connections read a header of fixed size and then
    // exactly one body; plaintext ones take whatever has arrived and look for the blank line.
    if (launch_session->rtsp_cipher) {
      if (fill_pos + encrypted_frame_header_size >= buffer.size()) {
        BOOST_LOG(error) << "RTSP: read(): Exceeded maximum rtsp packet size: " << max_rtsp_message_size;
        reject();
        return;
      }
      // The captured self keeps the connection alive while the read is pending. async_read calls
      // back once the whole header is there or an error occurred.
      asio::async_read(sock, asio::buffer(buffer.data() + fill_pos, encrypted_frame_header_size), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t bytes) {
        self->handle_read_encrypted_header(ec, bytes);
      });
      return;
    }
    // A full buffer without a blank line means the request is too long. Reading on with no space
    // left would complete at once with 0 bytes and loop.
    if (fill_pos == buffer.size()) {
      BOOST_LOG(error) << "RTSP: read(): Exceeded maximum rtsp packet size: " << max_rtsp_message_size;
      reject();
      return;
    }
    sock.async_read_some(asio::buffer(buffer.data() + fill_pos, buffer.size() - fill_pos), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t bytes) {
      self->handle_read_plaintext(ec, bytes);
    });
  }

  void socket_t::handle_read_plaintext(const boost::system::error_code &ec, std::size_t bytes) {
    BOOST_LOG(debug) << "handle_read_plaintext(): Handle read of size: " << bytes << " bytes";
    // The socket was closed on this side, by the deadline for example, so there is nobody left to
    // answer.
    if (ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      BOOST_LOG(error) << "RTSP: handle_read_plaintext(): Couldn't read from tcp socket: " << ec.message();
      // A failed read, the end of the stream included, closes the connection without an answer.
      close("handle_read_plaintext");
      return;
    }
    // Search from a little before the new bytes, so a blank line split across reads is found.
    const std::size_t end = fill_pos + bytes;
    // Steps back three bytes, one less than the blank line: with 10 bytes held the search starts
    // at 7, with 2 held at 0.
    const std::size_t search_from = fill_pos >= blank_line.size() - 1 ? fill_pos - (blank_line.size() - 1) : 0;
    std::string_view received {buffer.data(), end};
    auto found = received.find(blank_line, search_from);
    if (found == std::string_view::npos) {
      fill_pos = end;
      read();
      return;
    }
    // Marks the first payload byte. A blank line found at 100 gives 104; with 150 bytes received,
    // the next call is told of 46 bytes that start at fill_pos.
    crlf = found + blank_line.size();
    fill_pos = crlf;
    handle_plaintext_payload(ec, end - crlf);
  }

  void socket_t::read_plaintext_payload() {
    // The buffer is filled up and the announced payload is still incomplete, so the request cannot
    // fit.
    if (fill_pos == buffer.size()) {
      BOOST_LOG(error) << "RTSP: read_plaintext_payload(): Exceeded maximum rtsp packet size: " << max_rtsp_message_size;
      reject();
      return;
    }
    sock.async_read_some(asio::buffer(buffer.data() + fill_pos, buffer.size() - fill_pos), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t bytes) {
      self->handle_plaintext_payload(ec, bytes);
    });
  }

  // Entered directly from the header search, perhaps with 0 payload bytes, and again after each
  // further read. It parses from the start of the buffer each time, and the parsed message of an
  // incomplete round is dropped.
  void socket_t::handle_plaintext_payload(const boost::system::error_code &ec, std::size_t bytes) {
    BOOST_LOG(debug) << "handle_plaintext_payload(): Handle read of size: " << bytes << " bytes";
    if (ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      BOOST_LOG(error) << "RTSP: handle_plaintext_payload(): Couldn't read from tcp socket: " << ec.message();
      close("handle_plaintext_payload");
      return;
    }
    const std::size_t end = fill_pos + bytes;
    auto msg = parse(buffer.data(), end);
    if (!msg) {
      reject();
      return;
    }

    // Without the option the length stays 0 and the request is complete with its header.
    std::int64_t content_length = 0;
    if (const char *length_text = rtsp_find_option(msg->options, "Content-length")) {
      BOOST_LOG(debug) << "Found Content-Length: " << logging::client_text_in_brackets(length_text) << " bytes";
      std::string_view text {length_text};
      // Skips what stands before the first digit, such as spaces. A text with no digit leaves an
      // empty range, which reads as 0.
      auto first_digit = std::find_if(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      content_length = decimal_from_view(text.data() + (first_digit - text.begin()), text.data() + text.size());
    }

    // Counted from the end of the header: if that is at 104 and the data ends at 150, 46 bytes are
    // here, and an announced 60 means another read.
    const auto received = static_cast<std::int64_t>(end - crlf);
    if (received < content_length) {
      fill_pos = end;
      read_plaintext_payload();
      return;
    }
    // Surplus bytes are logged, and the message is still handed on as it was parsed.
    if (received > content_length) {
      BOOST_LOG(warning) << "(end - socket->crlf) > content_length -- " << received << " > " << content_length;
    }
    // Printed before the hand-over, because the move on the last line gives the message away.
    print_msg(msg.get());
    fill_pos = end;
    on_message(sock, launch_session, std::move(msg));
  }

  // Reads the header at fill_pos, so a complete header must be in the buffer. The mask strips the
  // encryption bit from the length.
  std::uint32_t socket_t::encrypted_length() const {
    return byte_order::load_be32(buffer.data() + fill_pos) & ~encrypted_frame_bit;
  }

  void socket_t::handle_read_encrypted_header(const boost::system::error_code &ec, std::size_t bytes) {
    BOOST_LOG(debug) << "handle_read_encrypted_header(): Handle read of size: " << bytes << " bytes";
    if (ec == asio::error::operation_aborted) {
      return;
    }
    // Unlike the plaintext path, errors here go through reject, which tries to send a 400 before
    // closing.
    if (ec || bytes < encrypted_frame_header_size) {
      BOOST_LOG(error) << "RTSP: handle_read_encrypted_header(): Couldn't read from tcp socket: " << ec.message();
      reject();
      return;
    }
    // A plaintext request begins with an ASCII letter, 'O' being 0x4F for example, so the top bit
    // of its first byte is clear and it is turned away here.
    if (!(byte_order::load_be32(buffer.data() + fill_pos) & encrypted_frame_bit)) {
      BOOST_LOG(error) << "RTSP: handle_read_encrypted_header(): Rejecting unencrypted RTSP message";
      reject();
      return;
    }
    const std::size_t length = encrypted_length();
    // The length is the client's own figure and has to be tested before it sizes the next read. A
    // frame that would exactly fill the buffer is refused too.
    if (fill_pos + encrypted_frame_header_size + length >= buffer.size()) {
      BOOST_LOG(error) << "RTSP: handle_read_encrypted_header(): Exceeded maximum rtsp packet size: " << max_rtsp_message_size;
      reject();
      return;
    }
    asio::async_read(sock, asio::buffer(buffer.data() + fill_pos + encrypted_frame_header_size, length), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t bytes) {
      self->handle_read_encrypted(ec, bytes);
    });
  }

  void socket_t::handle_read_encrypted(const boost::system::error_code &ec, std::size_t bytes) {
    BOOST_LOG(debug) << "handle_read_encrypted(): Handle read of size: " << bytes << " bytes";
    if (ec == asio::error::operation_aborted) {
      return;
    }
    // Taken from the buffer again; the body was stored behind the header, so the header is still
    // intact.
    const std::size_t length = encrypted_length();
    if (ec || bytes < length) {
      BOOST_LOG(error) << "RTSP: handle_read_encrypted(): Couldn't read from tcp socket: " << ec.message();
      reject();
      return;
    }
    const char *frame = buffer.data() + fill_pos;
    // A frame holds the length word at 0, the sequence number at 4, the tag of 16 bytes at 8, and
    // then the ciphertext. The IV is built from the client's number and the letter for requests.
    const auto iv = frame_iv(byte_order::load_be32(frame + 4), 'C');
    std::vector<std::uint8_t> plaintext;
    // Tag and ciphertext are passed as one view: a body of 100 bytes makes 116.
    std::string_view tagged_ciphertext {frame + 8, 16 + length};
    // The plaintext is used after the tag has matched; otherwise the request is refused unparsed.
    if (launch_session->rtsp_cipher->decrypt(tagged_ciphertext, plaintext, iv) != 0) {
      BOOST_LOG(error) << "Failed to verify RTSP message tag";
      reject();
      return;
    }
    // The frame length already marks the end of the message, so no Content-Length is consulted
    // here.
    auto msg = parse(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
    if (!msg) {
      reject();
      return;
    }
    print_msg(msg.get());
    on_message(sock, launch_session, std::move(msg));
  }

  // The answer is written before the socket is closed. An error while closing is dropped, since
  // the connection is given up in any case.
  void socket_t::reject() {
    respond_bad_request(sock, *launch_session);
    boost::system::error_code ec;
    sock.close(ec);
  }

  void socket_t::close(std::string_view step) {
    boost::system::error_code ec;
    sock.close(ec);
    if (ec) {
      BOOST_LOG(error) << "RTSP: " << step << "(): Couldn't close tcp socket: " << ec.message();
    }
  }

  // Builds the message on the stack around the caller's pointers, so options, status text and
  // payload must stay alive until it returns. An empty view may bring a null payload, which
  // send_response accepts.
  void respond(tcp::socket &sock, launch_session_t &session, POPTION_ITEM options, int status_code, const char *status_text, int sequence_number, std::string_view payload) {
    RTSP_MESSAGE response {};
    rtsp_init_response(&response, nullptr, 0, const_cast<char *>("RTSP/1.0"), status_code, const_cast<char *>(status_text), sequence_number, options, const_cast<char *>(payload.data()), static_cast<int>(payload.size()));
    send_response(sock, session, &response);
    rtsp_free_message_fields(&response);
  }

  void respond_bad_request(tcp::socket &sock, launch_session_t &session) {
    // Uses sequence number 0 and no options, because a request that could not be read supplies no
    // number to echo.
    respond(sock, session, nullptr, 400, "BAD REQUEST", 0, {});
  }

  void send_response(tcp::socket &sock, launch_session_t &session, PRTSP_MESSAGE response) {
    std::string_view payload {response->payload ? response->payload : "", response->payload ? static_cast<std::size_t>(response->payload_length) : 0};
    // The payload is detached so that the serialised text holds the header alone; it is sent after
    // it from its own memory.
    response->payload = nullptr;
    response->payload_length = 0;
    int header_length = 0;
    char *header = rtsp_serialize_message(response, &header_length);
    // Put back before the null test, so the caller's message has its payload again on the failure
    // path too.
    response->payload = const_cast<char *>(payload.data());
    response->payload_length = static_cast<int>(payload.size());
    if (!header) {
      BOOST_LOG(error) << "RTSP: Couldn't send data over tcp socket: out of memory";
      return;
    }
    std::string header_text {header, static_cast<std::size_t>(header_length)};
    std::free(header);

    // Tested first because building the dump may serialise the message a second time.
    if (logging::is_enabled(debug)) {
      BOOST_LOG(debug) << "---Begin Response---\n"
                       << header_dump(response, header_text) << '\n'
                       << payload << "\n---End Response---";
    }

    if (!session.rtsp_cipher) {
      // A failed header write ends the answer; a payload without its header would mean nothing to
      // the client.
      if (send(sock, header_text) == 0) {
        send(sock, payload);
      }
      return;
    }

    // Raised before use and not taken back when encryption fails, so that no two answers of this
    // session share a number and with it an IV.
    const std::uint32_t sequence_number = ++session.rtsp_send_counter;
    const std::size_t plaintext_length = header_text.size() + payload.size();
    std::vector<std::uint8_t> frame(encrypted_frame_header_size + plaintext_length);
    // The length word counts the plaintext alone: 80 bytes of header text and 20 of payload give
    // 100, without the frame header.
    byte_order::store_be32(frame.data(), encrypted_frame_bit | static_cast<std::uint32_t>(plaintext_length));
    byte_order::store_be32(frame.data() + 4, sequence_number);
    std::memcpy(frame.data() + encrypted_frame_header_size, header_text.data(), header_text.size());
    if (!payload.empty()) {
      std::memcpy(frame.data() + encrypted_frame_header_size + header_text.size(), payload.data(), payload.size());
    }
    std::string_view plaintext {reinterpret_cast<const char *>(frame.data() + encrypted_frame_header_size), plaintext_length};
    // Works in place: the output starts at offset 8 with the tag, and the ciphertext lands where
    // the plaintext stood. On failure nothing is sent.
    if (session.rtsp_cipher->encrypt(plaintext, frame.data() + 8, frame_iv(sequence_number, 'H')) < 0) {
      BOOST_LOG(error) << "RTSP: Couldn't encrypt the response";
      return;
    }
    send(sock, {reinterpret_cast<const char *>(frame.data()), frame.size()});
  }

  // Blocks until the bytes are written or an error occurs. Returns 0 on success and for empty
  // input, and -1 after logging the error.
  int send(tcp::socket &sock, std::string_view bytes) {
    if (bytes.empty()) {
      return 0;
    }
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
      BOOST_LOG(error) << "RTSP: Couldn't send data over tcp socket: " << ec.message();
      return -1;
    }
    return 0;
  }

  void print_msg(PRTSP_MESSAGE msg) {
    // Leaves before any text is cut or escaped when the lines would not be logged.
    if (!logging::is_enabled(debug)) {
      return;
    }
    const bool is_response = msg->type == TYPE_RESPONSE;
    BOOST_LOG(debug) << "type [" << (is_response ? "RESPONSE" : "REQUEST") << ']';
    BOOST_LOG(debug) << "sequence number [" << msg->sequence_number << ']';
    // Every text below is the client's: each is cut and escaped, so a dump stays a few short lines.
    // The raw message is not dumped: it holds the options redacted here.
    BOOST_LOG(debug) << "protocol :: " << client_text(msg->protocol);
    BOOST_LOG(debug) << "payload :: " << logging::client_text_in_brackets({msg->payload ? msg->payload : "", static_cast<std::size_t>(msg->payload ? msg->payload_length : 0)});
    // The type says which member of message was filled in; the other one must not be read.
    if (is_response) {
      BOOST_LOG(debug) << "statuscode :: " << msg->message.response.status_code;
      BOOST_LOG(debug) << "status :: " << client_text(msg->message.response.status_text);
    } else {
      BOOST_LOG(debug) << "command :: " << client_text(msg->message.request.command);
      BOOST_LOG(debug) << "target :: " << client_text(msg->message.request.target);
    }
    for (auto option = msg->options; option; option = option->next) {
      BOOST_LOG(debug) << client_text(option->name) << " :: " << (is_secret_option(option->name) ? "[redacted]" : client_text(option->content));
    }
  }
}  // namespace rtsp_stream
