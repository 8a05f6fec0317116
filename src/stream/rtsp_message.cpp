/**
 * @file src/stream/rtsp_message.cpp
 * @brief Parsing and writing the text form of RTSP messages.
 */
#include "src/stream/rtsp_message.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {
  // Turns received RTSP text into a message record, and a record back into text. Parsing copies
  // the input once and cuts that copy into NUL-terminated tokens in place; the record's strings,
  // option contents and payload point into it, so the copy has to live as long as the record.
  // Option nodes are allocations of their own, and flag bits tell the release functions what a
  // record or node owns. Writing measures the whole message first, then fills one buffer of that
  // size. Nothing is remembered between calls.
  constexpr std::string_view rtsp_protocol = "RTSP/1.0";

  /**
   * Splits a NUL-terminated text in place, as the C library's re-entrant
   * tokeniser does: a token skips the delimiters before it and ends at the
   * next delimiter, which becomes NUL. The text ends at its first NUL.
   */
  class tokenizer_t {
  public:
    explicit tokenizer_t(char *text):
        position(text) {}

    /** The next token, or null when only delimiters are left. */
    char *next(const char *delimiters) {
      position += std::strspn(position, delimiters);
      if (*position == '\0') {
        return nullptr;
      }
      char *token = position;
      position += std::strcspn(position, delimiters);
      // Checked before the delimiter is overwritten: at the text's own NUL the position has to
      // stay put, or the next search would start behind the buffer.
      terminated = *position != '\0';
      if (terminated) {
        *position++ = '\0';
      }
      return token;
    }

    /** True when the last token ended at a delimiter, not at the end of the text. */
    bool last_terminated() const {
      return terminated;
    }

    /** Where the next token search starts: just behind the last token's delimiter. */
    char *rest() const {
      return position;
    }

  private:
    char *position;
    bool terminated = false;
  };

  /** Leading blanks, an optional sign, then digits; 0 without digits, saturating at the int range. */
  int leading_integer(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
      ++text;
    }
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
      ++text;
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
      // Digits stop counting once the value passes 2147483648, so no run of digits can overflow
      // the long long. "99999999999" stays at 9999999999 and comes back as INT_MAX.
      if (value <= static_cast<long long>(INT_MAX) + 1) {
        value = value * 10 + (*text - '0');
      }
    }
    if (negative) {
      value = -value;
    }
    if (value > INT_MAX) {
      return INT_MAX;
    }
    if (value < INT_MIN) {
      return INT_MIN;
    }
    return static_cast<int>(value);
  }

  /** Appends a node, or replaces the content of the node of the same name (the new node is then released). */
  POPTION_ITEM add_option(POPTION_ITEM head, POPTION_ITEM node) {
    if (!head) {
      return node;
    }
    POPTION_ITEM last = nullptr;
    for (auto current = head; current; current = current->next) {
      if (std::strcmp(current->name, node->name) == 0) {
        // A later duplicate wins but takes the first one's place in the list. Only the pointer
        // moves over; the text lies in the message buffer, so freeing the node loses nothing.
        current->content = node->content;
        std::free(node);
        return head;
      }
      last = current;
    }
    last->next = node;
    return head;
  }

  // Releases what a failed parse holds so far and passes the code through, so that a caller can
  // leave in one statement. Parsed nodes have flags 0, so only the nodes are freed here; their
  // strings go with the buffer. Null options are fine.
  int fail(int code, POPTION_ITEM options, char *buffer) {
    rtsp_free_options(options);
    std::free(buffer);
    return code;
  }

  // The writer's size count needs this before any text exists. 404 gives 3, and 16 characters are
  // enough for the longest int, -2147483648 with 11.
  std::size_t decimal_length(int value) {
    char digits[16];
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof(digits), value).ptr - digits);
  }
}  // namespace

int rtsp_parse_message(PRTSP_MESSAGE msg, const char *text, int length) {
  if (length < 0) {
    return RTSP_ERROR_MALFORMED;
  }
  auto *buffer = static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1));
  if (!buffer) {
    return RTSP_ERROR_NO_MEMORY;
  }
  // With length 0 the source is not touched; the empty copy then yields no first token and ends as
  // malformed.
  if (length > 0) {
    std::memcpy(buffer, text, static_cast<std::size_t>(length));
  }
  // The tokeniser and the look-ahead behind each option both stop at this NUL, so neither needs a
  // bounds check.
  buffer[length] = '\0';
  char *const text_end = buffer + length;

  tokenizer_t tokens {buffer};
  char *first = tokens.next(" \r\n");
  if (!first) {
    return fail(RTSP_ERROR_MALFORMED, nullptr, buffer);
  }

  // Four letters only choose between the two start line layouts. The full protocol is compared
  // once the line is split, so "RTSP/2.0 200 OK" is read as a response and then refused.
  const bool is_response = std::strncmp(first, "RTSP", 4) == 0;
  char *protocol;
  char *command = nullptr;
  char *target = nullptr;
  char *status_text = nullptr;
  int status_code = 0;
  if (is_response) {
    protocol = first;
    char *code = tokens.next(" \r\n");
    // Blanks do not end this token, which keeps a status text such as "NOT FOUND" in one piece.
    status_text = code ? tokens.next("\r\n") : nullptr;
    if (!status_text) {
      return fail(RTSP_ERROR_MALFORMED, nullptr, buffer);
    }
    status_code = leading_integer(code);
  } else {
    command = first;
    target = tokens.next(" \r\n");
    protocol = target ? tokens.next(" \r\n") : nullptr;
    if (!protocol) {
      return fail(RTSP_ERROR_MALFORMED, nullptr, buffer);
    }
  }
  if (rtsp_protocol != protocol) {
    return fail(RTSP_ERROR_MALFORMED, nullptr, buffer);
  }

  POPTION_ITEM options = nullptr;
  char *payload = nullptr;
  // Each pass takes one option line and must find both a name and a content. A message without
  // options is therefore malformed, and so is one whose text runs out before the header's end is
  // recognised.
  while (true) {
    char *name = tokens.next(" :\r\n");
    // The content starts behind the one delimiter that ended the name: for "CSeq: 3" it is " 3",
    // and the node stores it from the second character on, as "3".
    char *content = name ? tokens.next("\r\n") : nullptr;
    if (!content) {
      return fail(RTSP_ERROR_MALFORMED, options, buffer);
    }
    auto *node = static_cast<POPTION_ITEM>(std::malloc(sizeof(OPTION_ITEM)));
    if (!node) {
      return fail(RTSP_ERROR_NO_MEMORY, options, buffer);
    }
    *node = OPTION_ITEM {0, name, content + 1, nullptr};
    options = add_option(options, node);

    if (!tokens.last_terminated()) {
      // The text ended inside this line: the header never ends.
      continue;
    }
    // The CR that ended the content is already NUL; look at what follows it.
    const char *end_check = tokens.rest();
    // A line ended by a bare LF does not pass this test, so parsing goes on with the next option.
    if (end_check[0] != '\n') {
      continue;
    }
    // Text that stops right behind an option's line end, or one CR later, also counts as a
    // finished header, without a payload.
    if (end_check[1] == '\0') {
      break;
    }
    if (end_check[1] == '\r' && end_check[2] == '\0') {
      break;
    }
    // After "CSeq: 3\r\n\r\nabc" the rest is "\n\r\nabc", so the payload starts three characters
    // on, at "abc". If nothing follows the blank line, that position equals text_end and the
    // payload stays null.
    if (end_check[1] == '\r' && end_check[2] == '\n') {
      char *payload_start = const_cast<char *>(end_check) + 3;
      if (payload_start != text_end) {
        payload = payload_start;
      }
      break;
    }
  }

  char *sequence = rtsp_find_option(options, "CSeq");
  msg->type = is_response ? TYPE_RESPONSE : TYPE_REQUEST;
  msg->flags = FLAG_ALLOCATED_MESSAGE_BUFFER | FLAG_ALLOCATED_OPTION_ITEMS;
  // -1 marks a message without a CSeq option; a CSeq without digits gives 0.
  msg->sequence_number = sequence ? leading_integer(sequence) : -1;
  msg->protocol = protocol;
  msg->options = options;
  msg->payload = payload;
  // Measured up to the end of the copy and not by searching for a NUL, so binary payloads keep
  // their full length.
  msg->payload_length = payload ? static_cast<int>(text_end - payload) : 0;
  msg->message_buffer = buffer;
  if (is_response) {
    msg->message.response.status_text = status_text;
    msg->message.response.status_code = status_code;
  } else {
    msg->message.request.command = command;
    msg->message.request.target = target;
  }
  return 0;
}

void rtsp_init_response(PRTSP_MESSAGE msg, char *message_buffer, std::uint8_t flags, char *protocol, int status_code, char *status_text, int sequence_number, POPTION_ITEM options, char *payload, int payload_length) {
  msg->type = TYPE_RESPONSE;
  msg->flags = flags;
  msg->message_buffer = message_buffer;
  msg->protocol = protocol;
  msg->options = options;
  msg->payload = payload;
  msg->payload_length = payload_length;
  msg->sequence_number = sequence_number;
  msg->message.response.status_text = status_text;
  msg->message.response.status_code = status_code;
}

char *rtsp_find_option(POPTION_ITEM options, const char *name) {
  for (auto current = options; current; current = current->next) {
    if (std::strcmp(current->name, name) == 0) {
      return current->content;
    }
  }
  return nullptr;
}

void rtsp_free_options(POPTION_ITEM options) {
  while (options) {
    // Read before the node is freed, as the link is gone with it.
    auto next = options->next;
    if (options->flags & FLAG_ALLOCATED_OPTION_FIELDS) {
      std::free(options->name);
      std::free(options->content);
    }
    std::free(options);
    options = next;
  }
}

char *rtsp_serialize_message(PRTSP_MESSAGE msg, int *length) {
  const bool is_response = msg->type == TYPE_RESPONSE;
  std::size_t size;
  if (is_response) {
    // The terms follow the order of the writes below and must change with them, since append does
    // not check for room. "RTSP/1.0 200 OK" and its line end take 8 + 1 + 3 + 1 + 2 + 2 = 17
    // bytes.
    size = std::strlen(msg->protocol) + 1 + decimal_length(msg->message.response.status_code) + 1 + std::strlen(msg->message.response.status_text) + 2;
  } else {
    size = std::strlen(msg->message.request.command) + 1 + std::strlen(msg->message.request.target) + 1 + std::strlen(msg->protocol) + 2;
  }
  for (auto option = msg->options; option; option = option->next) {
    size += std::strlen(option->name) + 2 + std::strlen(option->content) + 2;
  }
  size += 2;
  const std::size_t payload_length = msg->payload && msg->payload_length > 0 ? static_cast<std::size_t>(msg->payload_length) : 0;
  size += payload_length;
  // The length is handed back as an int, so a larger message gives null, just as failed memory
  // does.
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return nullptr;
  }

  // One spare byte, as every buffer of this module has behind its text.
  auto *text = static_cast<char *>(std::malloc(size + 1));
  if (!text) {
    return nullptr;
  }
  char *out = text;
  auto append = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  if (is_response) {
    char code[16];
    auto code_end = std::to_chars(code, code + sizeof(code), msg->message.response.status_code).ptr;
    append(msg->protocol);
    append(" ");
    append({code, static_cast<std::size_t>(code_end - code)});
    append(" ");
    append(msg->message.response.status_text);
  } else {
    append(msg->message.request.command);
    append(" ");
    append(msg->message.request.target);
    append(" ");
    append(msg->protocol);
  }
  append("\r\n");
  for (auto option = msg->options; option; option = option->next) {
    append(option->name);
    append(": ");
    append(option->content);
    append("\r\n");
  }
  append("\r\n");
  if (payload_length) {
    append({msg->payload, payload_length});
  }
  *length = static_cast<int>(out - text);
  return text;
}

void rtsp_free_message_fields(PRTSP_MESSAGE msg) {
  // The flags stay set while each freed pointer becomes null, so a second call frees only null
  // pointers, which does nothing. A parsed record does not carry the payload flag, because its
  // payload lies inside this buffer.
  if (msg->flags & FLAG_ALLOCATED_MESSAGE_BUFFER) {
    std::free(msg->message_buffer);
    msg->message_buffer = nullptr;
  }
  if (msg->flags & FLAG_ALLOCATED_OPTION_ITEMS) {
    rtsp_free_options(msg->options);
    msg->options = nullptr;
  }
  if (msg->flags & FLAG_ALLOCATED_PAYLOAD) {
    std::free(msg->payload);
    msg->payload = nullptr;
  }
}

namespace rtsp_stream {
  void free_msg(PRTSP_MESSAGE msg) {
    if (!msg) {
      return;
    }
    rtsp_free_message_fields(msg);
    std::free(msg);
  }
}  // namespace rtsp_stream
