/**
 * @file src/platform/windows/file/wide_path.h
 * @brief UTF-8 paths in the UTF-16 form the Windows file functions take.
 */
#pragma once

#include <string>

#include <windows.h>

namespace platf::file_paths {
  using wide_string_t = std::basic_string<WCHAR>;

  /// UTF-16 form of a UTF-8 path; empty (last error set) when it is empty or not UTF-8.
  wide_string_t to_wide(const std::string &utf8);
}  // namespace platf::file_paths
