/**
 * @file tests/stream/rtsp_message_test.cpp
 * @brief Parsing and writing RTSP message text.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "src/stream/rtsp_connection.h"
#include "src/stream/rtsp_message.h"

namespace {
  using namespace std::string_literals;

  /** A parsed message that releases itself. */
  struct parsed_t {
    // Has to be declared before `status`. Members are initialised in the order of their
    // declaration, and the initialiser of `status` fills this message; the other way round, the
    // braces here would wipe the parsed fields.
    RTSP_MESSAGE msg {};
    int status;

    // The text is often a temporary that is gone once the constructor returns, so the tests count
    // on the parser keeping its own copy. The length is passed along because a payload may hold
    // NUL bytes.
    explicit parsed_t(const std::string &text):
        status(rtsp_parse_message(&msg, text.data(), static_cast<int>(text.size()))) {}

    // Relies on a refused parse leaving the caller nothing to release. Do not copy a parsed_t:
    // both copies would release the same fields.
    ~parsed_t() {
      if (status == 0) {
        rtsp_free_message_fields(&msg);
      }
    }
  };

  std::string serialize(RTSP_MESSAGE &msg) {
    int length = 0;
    char *text = rtsp_serialize_message(&msg, &length);
    // Copied by length and not up to a NUL, then the C buffer goes back with free, since the
    // caller owns it.
    std::string result {text, static_cast<std::size_t>(length)};
    std::free(text);
    return result;
  }

  TEST(rtsp_message, parses_requests_and_refuses_malformed_text) {
    struct case_t {
      const char *name;
      std::string text;
      int status;
      int sequence_number;
      int payload_length;
    };
    // One option line is required, but the blank line after it is not. A missing CSeq gives -1,
    // while "CSeq:5" gives 0, because the character after the colon is skipped as if it were the
    // space. Texts with a NUL carry the s suffix; a plain literal would end at it.
    const case_t cases[] = {
      {"request with blank line", "OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, 1, 0},
      {"ends after the last option's CR LF", "OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1\r\n", 0, 1, 0},
      {"ends after CR LF CR", "OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1\r\n\r", 0, 1, 0},
      {"payload", "ANNOUNCE x RTSP/1.0\r\nCSeq: 3\r\n\r\nabc", 0, 3, 3},
      {"payload with NUL bytes", "ANNOUNCE x RTSP/1.0\r\nCSeq: 3\r\n\r\na\0b\0"s, 0, 3, 4},
      {"no CSeq", "PLAY / RTSP/1.0\r\nSession: x\r\n\r\n", 0, -1, 0},
      {"CSeq without a space", "PLAY / RTSP/1.0\r\nCSeq:5\r\n\r\n", 0, 0, 0},
      {"two CSeq lines", "PLAY / RTSP/1.0\r\nCSeq: 1\r\nSession: x\r\nCSeq: 9\r\n\r\n", 0, 9, 0},
      {"no option line", "OPTIONS rtsp://host RTSP/1.0\r\n\r\n", -2, 0, 0},
      {"header never ends", "OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1", -2, 0, 0},
      {"RTSP/1.1", "OPTIONS rtsp://host RTSP/1.1\r\nCSeq: 1\r\n\r\n", -2, 0, 0},
      {"lower-case protocol", "OPTIONS rtsp://host rtsp/1.0\r\nCSeq: 1\r\n\r\n", -2, 0, 0},
      {"RTSPx first token", "RTSPx 200 OK\r\nCSeq: 1\r\n\r\n", -2, 0, 0},
      {"missing protocol", "OPTIONS rtsp://host\r\n", -2, 0, 0},
      {"empty", "", -2, 0, 0},
      {"blanks only", " \r\n \r\n", -2, 0, 0},
      {"NUL in the header", "OPTIONS x RTSP/1.0\r\nCS\0eq: 1\r\n\r\n"s, -2, 0, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      parsed_t parsed {c.text};
      ASSERT_EQ(c.status, parsed.status);
      if (c.status != 0) {
        continue;
      }
      EXPECT_EQ(c.sequence_number, parsed.msg.sequence_number);
      EXPECT_EQ(c.payload_length, parsed.msg.payload_length);
      EXPECT_EQ(c.payload_length == 0, parsed.msg.payload == nullptr);
    }
  }

  TEST(rtsp_message, reads_the_parts_of_requests_and_responses) {
    // Options are split at line ends only after the separator is skipped, so "X-Empty:" swallows
    // the "Next" line and no option of that name exists.
    parsed_t request {"OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1\r\nX-Empty:\r\nNext: line\r\nCSeq:5\r\n\r\n"};
    ASSERT_EQ(0, request.status);
    EXPECT_EQ(TYPE_REQUEST, request.msg.type);
    EXPECT_STREQ("OPTIONS", request.msg.message.request.command);
    EXPECT_STREQ("rtsp://host", request.msg.message.request.target);
    EXPECT_STREQ("RTSP/1.0", request.msg.protocol);
    // A value left empty takes the whole next line, less its first character.
    EXPECT_STREQ("ext: line", rtsp_find_option(request.msg.options, "X-Empty"));
    // Option names are looked up with their case.
    EXPECT_EQ(nullptr, rtsp_find_option(request.msg.options, "cseq"));
    // The later CSeq replaced the first in place; with no space its first digit is dropped.
    EXPECT_STREQ("CSeq", request.msg.options->name);
    // Replacing the value leaves the option at the head of the list, and the number read from the
    // now empty text is 0.
    EXPECT_STREQ("", request.msg.options->content);
    EXPECT_EQ(0, request.msg.sequence_number);

    parsed_t response {"RTSP/1.0 404 NOT FOUND\r\nCSeq: 4\r\n\r\n"};
    ASSERT_EQ(0, response.status);
    EXPECT_EQ(TYPE_RESPONSE, response.msg.type);
    EXPECT_EQ(404, response.msg.message.response.status_code);
    // The status text runs to the end of the line, spaces included.
    EXPECT_STREQ("NOT FOUND", response.msg.message.response.status_text);
  }

  TEST(rtsp_message, writes_responses) {
    // The option lives on the stack and its strings are literals, so this message must not be
    // given to rtsp_free_message_fields.
    OPTION_ITEM cseq {0, const_cast<char *>("CSeq"), const_cast<char *>("2"), nullptr};
    RTSP_MESSAGE msg {};
    rtsp_init_response(&msg, nullptr, 0, const_cast<char *>("RTSP/1.0"), 200, const_cast<char *>("OK"), 2, &cseq, const_cast<char *>("abc"), 3);
    const auto text = serialize(msg);
    // 17 bytes of status line, 9 of CSeq, 2 of blank line and 3 of payload.
    EXPECT_EQ(31u, text.size());
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\nabc", text);

    // The sequence number 7 does not show in the text: a CSeq line comes from the option list
    // alone.
    rtsp_init_response(&msg, nullptr, 0, const_cast<char *>("RTSP/1.0"), 404, const_cast<char *>("NOT FOUND"), 7, nullptr, nullptr, 0);
    EXPECT_EQ("RTSP/1.0 404 NOT FOUND\r\n\r\n", serialize(msg));
  }

  TEST(rtsp_message, written_text_parses_back) {
    parsed_t original {"SETUP rtsp://h/streamid=audio/0/0 RTSP/1.0\r\nCSeq: 3\r\nTransport: a=b\r\n\r\nxyz"};
    ASSERT_EQ(0, original.status);
    parsed_t again {serialize(original.msg)};
    ASSERT_EQ(0, again.status);
    EXPECT_STREQ("SETUP", again.msg.message.request.command);
    EXPECT_STREQ("a=b", rtsp_find_option(again.msg.options, "Transport"));
    EXPECT_EQ(3, again.msg.payload_length);
  }

  TEST(rtsp_message, decimal_reader_keeps_its_results_without_overflow) {
    struct case_t {
      std::string text;
      std::int64_t value;
    };
    // Each character adds its distance from '0' to ten times the sum so far, without a check that
    // it is a digit: "12a" is 120 + 49 = 169, and "+1" is -50 + 1 = -49. A leading minus is
    // understood.
    const case_t cases[] = {
      {"", 0},
      {"0", 0},
      {"1392", 1392},
      {"-5", -5},
      {"12a", 169},  // 'a' adds its distance from '0'
      {"+1", ('+' - '0') * 10 + 1},
      {"9223372036854775807", INT64_MAX},
      // Twenty-five nines wrap on 64 bits, (10^25 - 1) mod 2^64, instead of overflowing.
      {"9999999999999999999999999", 1590897978359414783},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(c.value, rtsp_stream::decimal_from_view(c.text.data(), c.text.data() + c.text.size()));
    }
  }
}  // namespace
