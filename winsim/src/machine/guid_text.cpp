/**
 * @file winsim/src/machine/guid_text.cpp
 * @brief GUIDs as braced text, both ways.
 */
#include "machine/guid_text.h"

#include <cstdio>

namespace winsim::machine {
  namespace {
    // Converts between GUID structures and their 38-character braced form. Parsing first collects
    // the 32 hex digits into an array and then assembles the fields from ranges of it, while
    // formatting prints the fields in the same order. Parsing accepts both letter cases but
    // formatting writes upper case, so a round trip can change the case of the text.
    constexpr std::size_t guid_text_length = 38;
    // Indexes count the opening brace: 1 + 8 digits puts the first hyphen at 9, and each following
    // group of four digits moves it by 5.
    constexpr std::size_t hyphen_positions[] = {9, 14, 19, 24};

    std::optional<unsigned> hex_digit(char16_t character) {
      if (character >= u'0' && character <= u'9') {
        return character - u'0';
      }
      if (character >= u'a' && character <= u'f') {
        return character - u'a' + 10;
      }
      if (character >= u'A' && character <= u'F') {
        return character - u'A' + 10;
      }
      return std::nullopt;
    }

    bool is_hyphen_position(std::size_t index) {
      for (auto position : hyphen_positions) {
        if (position == index) {
          return true;
        }
      }
      return false;
    }
  }  // namespace

  std::optional<GUID> parse_guid(std::u16string_view text) {
    if (text.size() != guid_text_length || text.front() != u'{' || text.back() != u'}') {
      return std::nullopt;
    }
    // The 32 digits in text order: Data1, Data2, Data3, then the 8 bytes of Data4.
    std::uint8_t nibbles[32] = {};
    std::size_t count = 0;
    // Skips both braces, leaving 36 positions. Four must be hyphens, so a successful pass stores
    // exactly 32 digits and count never exceeds the array.
    for (std::size_t index = 1; index + 1 < text.size(); ++index) {
      if (is_hyphen_position(index)) {
        if (text[index] != u'-') {
          return std::nullopt;
        }
        continue;
      }
      auto digit = hex_digit(text[index]);
      if (!digit) {
        return std::nullopt;
      }
      nibbles[count++] = static_cast<std::uint8_t>(*digit);
    }
    // Joins digits from the most significant down, so 1, 2, A, B gives 0x12AB. At most eight
    // digits fit the 32-bit result.
    auto value = [&](std::size_t first, std::size_t digits) {
      std::uint32_t result = 0;
      for (std::size_t index = first; index < first + digits; ++index) {
        result = result << 4 | nibbles[index];
      }
      return result;
    };
    GUID guid {};
    guid.Data1 = value(0, 8);
    guid.Data2 = static_cast<std::uint16_t>(value(8, 4));
    guid.Data3 = static_cast<std::uint16_t>(value(12, 4));
    for (std::size_t index = 0; index < 8; ++index) {
      // Each byte takes two digits after the first 16: Data4[1] comes from nibbles 18 and 19.
      guid.Data4[index] = static_cast<std::uint8_t>(value(16 + index * 2, 2));
    }
    return guid;
  }

  std::u16string format_guid(const GUID &guid) {
    char text[guid_text_length + 1];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    // Widening char by char is correct because the text is pure ASCII; the terminator is left out.
    return std::u16string(text, text + guid_text_length);
  }

}  // namespace winsim::machine
