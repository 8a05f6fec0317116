/**
 * @file winsim/src/strings/utf.cpp
 * @brief UTF-8 decoding and encoding with Unicode's well-formedness rules.
 */
#include "strings/utf.h"

#include <cstdint>

namespace winsim::strings {
  namespace {
    constexpr char32_t replacement_character = 0xFFFD;

    bool is_high_surrogate(char32_t unit) {
      return unit >= 0xD800 && unit <= 0xDBFF;
    }

    bool is_low_surrogate(char32_t unit) {
      return unit >= 0xDC00 && unit <= 0xDFFF;
    }

    // What a lead byte announces: the sequence length and the range its second
    // byte must fall in (Unicode's table of well-formed UTF-8 byte sequences).
    // Length 0: the byte cannot start a sequence.
    struct lead_t {
      int length;
      std::uint8_t second_min;
      std::uint8_t second_max;
    };

    lead_t classify_lead(std::uint8_t byte) {
      if (byte <= 0x7F) return {1, 0, 0};
      if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
      if (byte == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
      if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
      if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
      if (byte == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
      if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
      if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
      return {0, 0, 0};
    }

    // Decodes one sequence at the front of `text`. Returns the code point, or
    // nothing when the sequence is ill-formed; `consumed` is then the length
    // of its maximal subpart (at least 1).
    std::optional<char32_t> decode_utf8(std::string_view text, std::size_t &consumed) {
      auto lead = classify_lead(static_cast<std::uint8_t>(text[0]));
      consumed = 1;
      if (lead.length == 0) {
        return std::nullopt;
      }
      static constexpr std::uint8_t lead_payload_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
      char32_t code_point = static_cast<std::uint8_t>(text[0]) & lead_payload_mask[lead.length];
      for (int index = 1; index < lead.length; ++index) {
        if (static_cast<std::size_t>(index) >= text.size()) {
          return std::nullopt;
        }
        auto byte = static_cast<std::uint8_t>(text[index]);
        auto minimum = index == 1 ? lead.second_min : std::uint8_t {0x80};
        auto maximum = index == 1 ? lead.second_max : std::uint8_t {0xBF};
        if (byte < minimum || byte > maximum) {
          return std::nullopt;
        }
        code_point = (code_point << 6) | (byte & 0x3F);
        consumed = index + 1;
      }
      return code_point;
    }

    void append_utf16(std::u16string &out, char32_t code_point) {
      if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
        return;
      }
      code_point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    }

    void append_utf8(std::string &out, char32_t code_point) {
      if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
      } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
      } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
      }
    }

    // Decodes one code point at the front of `text`; an unpaired surrogate
    // gives nothing. `consumed` is 1 or 2 units.
    std::optional<char32_t> decode_utf16(std::u16string_view text, std::size_t &consumed) {
      char32_t first = text[0];
      consumed = 1;
      if (is_low_surrogate(first)) {
        return std::nullopt;
      }
      if (!is_high_surrogate(first)) {
        return first;
      }
      if (text.size() < 2 || !is_low_surrogate(text[1])) {
        return std::nullopt;
      }
      consumed = 2;
      return 0x10000 + ((first - 0xD800) << 10) + (static_cast<char32_t>(text[1]) - 0xDC00);
    }
  }  // namespace

  std::optional<std::u16string> utf8_to_utf16(std::string_view text, conversion_e conversion) {
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
      std::size_t consumed;
      auto code_point = decode_utf8(text, consumed);
      if (!code_point && conversion == conversion_e::strict) {
        return std::nullopt;
      }
      append_utf16(out, code_point.value_or(replacement_character));
      text.remove_prefix(consumed);
    }
    return out;
  }

  std::optional<std::string> utf16_to_utf8(std::u16string_view text, conversion_e conversion) {
    std::string out;
    out.reserve(text.size() * 3);
    while (!text.empty()) {
      std::size_t consumed;
      auto code_point = decode_utf16(text, consumed);
      if (!code_point && conversion == conversion_e::strict) {
        return std::nullopt;
      }
      append_utf8(out, code_point.value_or(replacement_character));
      text.remove_prefix(consumed);
    }
    return out;
  }

  std::u16string to_utf16(std::string_view text) {
    return *utf8_to_utf16(text, conversion_e::lenient);
  }

  std::string to_utf8(std::u16string_view text) {
    return *utf16_to_utf8(text, conversion_e::lenient);
  }
}  // namespace winsim::strings
