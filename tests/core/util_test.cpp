/*
 * Checks the hex and UUID helpers against exact expected text. Raw byte strings are built with a
 * small local helper, so that zero and high bytes reach the converters in both directions. The
 * UUID tests check the shape of generated values over many draws and, separately, the byte order
 * of the printed form on a value filled by hand.
 */
#include "src/core/util.h"

#include <set>

#include <gtest/gtest.h>

namespace {
  // Appends one char per value, so a zero byte counts towards the length, where a plain string
  // literal would end at it.
  std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (auto value : values) {
      out.push_back(static_cast<char>(value));
    }
    return out;
  }
}  // namespace

TEST(Hex, FormatsThirtyTwoBitValuesWithPrefix) {
  EXPECT_EQ(util::hex(0), "0x00000000");
  EXPECT_EQ(util::hex(255), "0x000000FF");
  EXPECT_EQ(util::hex(0x887A0005), "0x887A0005");
}

TEST(Hex, BytesToHexHonoursOrderFlag) {
  const std::string two = bytes({0x00, 0xAB});
  EXPECT_EQ(util::bytes_to_hex(two, true), "00AB");
  EXPECT_EQ(util::bytes_to_hex(two, false), "AB00");
  EXPECT_EQ(util::bytes_to_hex(std::string_view {}, true), "");
}

TEST(Hex, HexToBytesCases) {
  struct hex_case {
    const char *text;
    bool in_order;
    std::string expected;
  };
  // In the last row the blank after \xff also ends that escape, which would otherwise take 1b as
  // further hex digits.
  const hex_case cases[] = {
    {"00ab", true, bytes({0x00, 0xAB})},
    {"00ab", false, bytes({0xAB, 0x00})},
    {"00AB", true, bytes({0x00, 0xAB})},
    {"abc", true, bytes({0xBC})},  // odd count: the first digit is dropped
    {"a", true, ""},
    {"", true, ""},
    {"0A 1B", true, bytes({0x0A, 0x1B})},
    {"1g", true, bytes({0x10})},  // 'g' counts 16: 0x10 | 16 stays 0x10
    {"0a:\xff 1b", true, bytes({0x0A, 0x1B})},  // punctuation and high bytes skipped
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::hex_to_bytes(c.text, c.in_order), c.expected) << "text [" << c.text << ']';
  }
}

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  for (int value = 0; value < 256; ++value) {
    all.push_back(static_cast<char>(value));
  }
  EXPECT_EQ(util::hex_to_bytes(util::bytes_to_hex(all)), all);
}

TEST(Uuid, StringHasFixedShapeAndMaskedDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto text = util::uuid_t::generate().string();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(text[pos], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789ABCDEF").find(text[pos]), std::string_view::npos) << text;
      }
    }
    // Position 16 is the high digit of byte 7, where only bit 1 may be set; position 21 is the
    // high digit of byte 9, where only bits 0 and 3 may.
    EXPECT_NE(std::string_view("02").find(text[16]), std::string_view::npos) << text;
    EXPECT_NE(std::string_view("0189").find(text[21]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST(Uuid, StringWritesBytesInMemoryOrder) {
  util::uuid_t uuid;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // The largest product is 15 * 0x11 = 0xFF, so the cast loses nothing.
    uuid.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  EXPECT_EQ(uuid.string(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}
