/**
 * @file src/core/xml_chars.cpp
 * @brief A UTF-8 reader that tells well-formed characters from stray bytes,
 *        and the XML 1.0 character set over it.
 */
#include "src/core/xml_chars.h"

#include <cstdint>
#include <utility>

namespace xml_chars {
  namespace {
    /** One read step: a character, or a malformed run of `length` bytes. */
    struct step_t {
      bool well_formed;
      char32_t code_point;
      std::size_t length;
    };

    constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

    bool is_continuation(std::uint8_t byte) {
      return (byte & 0xC0) == 0x80;
    }

    /** The range the second byte must lie in after `lead`, which excludes overlong forms, surrogates and code points past U+10FFFF. */
    std::pair<std::uint8_t, std::uint8_t> second_byte_range(std::uint8_t lead) {
      switch (lead) {
        case 0xE0:
          return {0xA0, 0xBF};
        case 0xED:
          return {0x80, 0x9F};
        case 0xF0:
          return {0x90, 0xBF};
        case 0xF4:
          return {0x80, 0x8F};
        default:
          return {0x80, 0xBF};
      }
    }

    /** Bytes after the lead byte, or 0 for a byte that cannot start a character. */
    std::size_t trailing_count(std::uint8_t lead) {
      if (lead >= 0xC2 && lead <= 0xDF) {
        return 1;
      }
      if (lead >= 0xE0 && lead <= 0xEF) {
        return 2;
      }
      if (lead >= 0xF0 && lead <= 0xF4) {
        return 3;
      }
      return 0;
    }

    step_t read_step(std::string_view text, std::size_t position) {
      const auto lead = static_cast<std::uint8_t>(text[position]);
      if (lead < 0x80) {
        return {true, lead, 1};
      }
      const auto trailing = trailing_count(lead);
      if (trailing == 0) {
        return {false, 0, 1};
      }
      char32_t code_point = lead & (0x3F >> trailing);
      for (std::size_t i = 1; i <= trailing; ++i) {
        if (position + i >= text.size()) {
          return {false, 0, i};
        }
        const auto byte = static_cast<std::uint8_t>(text[position + i]);
        const auto [low, high] = i == 1 ? second_byte_range(lead) : std::pair<std::uint8_t, std::uint8_t> {0x80, 0xBF};
        if (!is_continuation(byte) || byte < low || byte > high) {
          return {false, 0, i};
        }
        code_point = (code_point << 6) | (byte & 0x3F);
      }
      return {true, code_point, trailing + 1};
    }

    bool is_xml_char(char32_t c) {
      return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    }
  }  // namespace

  bool is_xml_text(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
      const auto step = read_step(text, position);
      if (!step.well_formed || !is_xml_char(step.code_point)) {
        return false;
      }
      position += step.length;
    }
    return true;
  }

  std::string to_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
      const auto step = read_step(text, position);
      if (!step.well_formed) {
        out += replacement_character;
      } else if (is_xml_char(step.code_point)) {
        out.append(text.substr(position, step.length));
      }
      position += step.length;
    }
    return out;
  }
}  // namespace xml_chars
