/**
 * @file src/platform/windows/file/wide_path.cpp
 * @brief UTF-8 to UTF-16 conversion of paths.
 */
#include "src/platform/windows/file/wide_path.h"

#include <climits>

namespace platf::file_paths {
  wide_string_t to_wide(const std::string &utf8) {
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return {};
    }
    const int utf8_length = static_cast<int>(utf8.size());
    const int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), utf8_length, nullptr, 0);
    if (wide_length <= 0) {
      return {};
    }
    wide_string_t wide(static_cast<std::size_t>(wide_length), 0);
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), utf8_length, wide.data(), wide_length) != wide_length) {
      return {};
    }
    return wide;
  }
}  // namespace platf::file_paths
