/**
 * @file winsim/src/files/errors.h
 * @brief The Win32 error that a Linux file-system error stands for.
 */
#pragma once

#include <string>

#include <minwindef.h>

namespace winsim::files {

  /// The Win32 error for an errno value of a file call; ERROR_GEN_FAILURE for
  /// one with no closer match.
  DWORD error_from_errno(int error);

  /// As `error_from_errno` for a call on `path`, with a missing file told
  /// apart from a missing folder (ERROR_PATH_NOT_FOUND), as Windows does.
  DWORD error_for_path(int error, const std::string &path);

  /// Sets the last error from errno and returns FALSE, for the calls that
  /// report failure that way.
  BOOL fail_from_errno();

  /// As `fail_from_errno`, through `error_for_path`.
  BOOL fail_for_path(const std::string &path);

}  // namespace winsim::files
