/**
 * @file tests/core/text_input_test.cpp
 * @brief The nesting limit of JSON from outside and the XML 1.0 character set.
 */
#include <string>

#include <gtest/gtest.h>

#include "src/core/json_input.h"
#include "src/core/xml_chars.h"

namespace {
  // Builds balanced arrays nested to the given depth: a depth of 2 gives "[[]]".
  std::string arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  }

  TEST(json_input, counts_brackets_outside_strings_only) {
    struct case_t {
      const char *name;
      std::string text;
      bool within;
    };
    // The limit is 64 open brackets of either kind. An object around arrays(63) reaches 64 and
    // passes, around arrays(64) it reaches 65 and fails. After an escaped backslash the string
    // ends, so the 100 braces count on top of the first bracket. If stray closers counted down,
    // the last row would start at -4 and peak at 61.
    const case_t cases[] = {
      {"64 levels", arrays(64), true},
      {"65 levels", arrays(65), false},
      {"objects and arrays mixed", R"({"a":)" + arrays(63) + "}", true},
      {"one more in an object", R"({"a":)" + arrays(64) + "}", false},
      {"brackets in a string", "[\"" + std::string(100, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(100, '{') + "\"]", true},
      {"an escaped backslash closes it", "[\"\\\\\"" + std::string(100, '{') + "]", false},
      {"siblings do not add up", "[" + std::string(100 * 2, ' ') + "[],[],[]]", true},
      {"stray closers do not lower the count", "]]]]" + arrays(65), false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.within, json_input::nesting_within_limit(c.text));
    }
  }

  TEST(json_input, parse_refuses_deep_documents_before_building_them) {
    // Excess depth has its own exception type, apart from the parse_error that malformed text
    // gives.
    EXPECT_THROW(json_input::parse(arrays(100'000)), json_input::nesting_error);
    EXPECT_THROW(json_input::parse("{} x"), nlohmann::json::parse_error);
    // A number no double can hold is malformed input like any other.
    EXPECT_THROW(json_input::parse(R"({"a":5e555555})"), nlohmann::json::parse_error);
    // A document exactly at the limit still parses, and the compact dump gives back the same text.
    EXPECT_EQ(arrays(64), json_input::parse(arrays(64)).dump());
  }

  TEST(xml_chars, allows_exactly_the_xml_character_set) {
    struct case_t {
      const char *name;
      std::string text;
      bool allowed;
    };
    // The rows sit on both sides of each boundary: U+D7FF and U+E000 enclose the surrogates, and
    // U+10FFFF is the last code point. The NUL row needs an explicit length, because a plain
    // literal would end at the zero byte.
    const case_t cases[] = {
      {"tab, line feed, carriage return", "\t\n\r", true},
      {"U+0001", "\x01", false},
      {"U+001F", "\x1f", false},
      {"NUL", std::string(1, '\0'), false},
      {"DEL", "\x7f", true},
      {"U+D7FF", "\xed\x9f\xbf", true},
      {"a surrogate", "\xed\xa0\x80", false},
      {"U+E000", "\xee\x80\x80", true},
      {"U+FFFD", "\xef\xbf\xbd", true},
      {"U+FFFE", "\xef\xbf\xbe", false},
      {"U+FFFF", "\xef\xbf\xbf", false},
      {"U+10000", "\xf0\x90\x80\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong", "\xc0\xaf", false},
      {"cut short", "\xe4\xb8", false},
      {"stray continuation", "\x80", false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The letters put the sequence in the middle of a text, so the one that is cut short is
      // followed by "b" and not by the end.
      EXPECT_EQ(c.allowed, xml_chars::is_xml_text("a" + c.text + "b"));
      // Conversion must return allowed text unchanged and must alter refused text. Here the
      // sequence stands alone and also ends the string.
      EXPECT_EQ(c.allowed, xml_chars::to_xml_text(c.text) == c.text);
    }
  }
}  // namespace
