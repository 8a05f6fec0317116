/**
 * @file src/platform/windows/file/wide_path.h
 * @brief UTF-8 text, and paths, in the UTF-16 form the Windows functions take.
 */
#pragma once

#include <string>

#include <windows.h>

namespace platf::file_paths {
  using wide_string_t = std::basic_string<WCHAR>;

  /// The step of a UTF-8 to UTF-16 conversion that failed; the last error says why.
  enum class conversion_failure_e {
    none,
    sizing,
    converting,
  };

  /// UTF-16 form of UTF-8 text, empty for empty text. Invalid UTF-8 gives an
  /// empty result, `failure` naming the step and the last error set. The one
  /// conversion of the host; `platf::utf8_to_wide` logs on top of it.
  wide_string_t utf8_to_utf16(const std::string &utf8, conversion_failure_e &failure);

  /// UTF-16 form of a UTF-8 path; empty (last error set) when it is empty or not UTF-8.
  wide_string_t to_wide(const std::string &utf8);
}  // namespace platf::file_paths
