/**
 * @file winsim/src/strings/utf.h
 * @brief UTF-8 and UTF-16 conversion shared by the substitute's families.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace winsim::strings {

  /// Strict conversions give no result at the first ill-formed sequence;
  /// lenient ones replace each ill-formed part with U+FFFD (for UTF-8, each
  /// maximal subpart of a sequence, as Unicode recommends) and always succeed.
  enum class conversion_e {
    strict,
    lenient,
  };

  std::optional<std::u16string> utf8_to_utf16(std::string_view text, conversion_e conversion);
  std::optional<std::string> utf16_to_utf8(std::u16string_view text, conversion_e conversion);

  /// Lenient conversions, for names and paths handed to Linux.
  std::u16string to_utf16(std::string_view text);
  std::string to_utf8(std::u16string_view text);

}  // namespace winsim::strings
