/**
 * @file restoreagent/job_support.h
 * @brief Small operations of the recovery job: paths, GUID ids, the UTC
 *        time text and the Windows PE check.
 */
#pragma once

#include <windows.h>

#include "restoreagent/wide_text.h"

namespace restoreagent {

  /// True when GetFileAttributesW succeeds.
  bool path_exists(const wide_text_t &path);

  /// Raises REPARSE_OR_MISSING when the path is missing or is a reparse point.
  void require_real_path(const wide_text_t &path);

  /// The braced form of StringFromGUID2 in lower case.
  wide_text_t guid_to_string(const GUID &guid);

  /// True for exactly 38 characters that parse as a GUID and equal that
  /// GUID written back by `guid_to_string` (so lower case only).
  bool is_guid_id(const wide_text_t &text);

  /// A fresh GUID id; raises GUID_CREATE when CoCreateGuid fails.
  wide_text_t new_guid_string();

  /// The current UTC time as "YYYY-MM-DDThh:mm:ssZ".
  wide_text_t utc_timestamp();

  /// Raises WINRE_REQUIRED unless the MiniNT key of Windows PE opens.
  void require_winpe();

}  // namespace restoreagent
