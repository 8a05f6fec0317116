/**
 * @file src/platform/windows/file/wide_path.cpp
 * @brief The UTF-8 to UTF-16 conversion, for text and for paths.
 */
#include "src/platform/windows/file/wide_path.h"

#include <climits>

namespace platf::file_paths {
  // Two passes over the same bytes: the first asks only for the length, the second fills a string
  // of exactly that size.
  wide_string_t utf8_to_utf16(const std::string &utf8, conversion_failure_e &failure) {
    failure = conversion_failure_e::none;
    if (utf8.empty()) {
      return {};
    }
    // The Windows call takes its length as an int, so a larger size would not survive the cast
    // below.
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      failure = conversion_failure_e::sizing;
      return {};
    }
    const int utf8_length = static_cast<int>(utf8.size());
    // With an explicit length no terminator is counted, so embedded nulls are kept as text.
    const int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), utf8_length, nullptr, 0);
    if (wide_length <= 0) {
      failure = conversion_failure_e::sizing;
      return {};
    }
    wide_string_t wide(static_cast<std::size_t>(wide_length), 0);
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), utf8_length, wide.data(), wide_length) != wide_length) {
      failure = conversion_failure_e::converting;
      return {};
    }
    return wide;
  }

  wide_string_t to_wide(const std::string &utf8) {
    if (utf8.empty()) {
      // Empty text converts successfully in utf8_to_utf16, but here an empty result means failure,
      // so the error is set by hand.
      SetLastError(ERROR_INVALID_PARAMETER);
      return {};
    }
    conversion_failure_e failure;
    return utf8_to_utf16(utf8, failure);
  }
}  // namespace platf::file_paths
