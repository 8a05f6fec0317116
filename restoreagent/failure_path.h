/**
 * @file restoreagent/failure_path.h
 * @brief What the agent does after a failed check: report it on standard
 *        error and in the state file, show the Retry/Cancel dialog and wait.
 */
#pragma once

#include <string>

#include "restoreagent/wide_text.h"

namespace restoreagent {

  /// The failure dialog's caption.
  inline constexpr const WCHAR *failure_caption = RA_WIDE("Vendrakel Restore");

  /// The failure dialog's text for an error text; `destructive` once the
  /// reset has committed that it formats the Windows partition.
  wide_text_t failure_message(const std::string &error_text, bool destructive);

  /// Writes the error text to standard error, records it as job lastError
  /// when the state path is known (not empty; a failing write is ignored),
  /// shows the dialog, requests a reboot on Retry, then waits without end.
  void run_failure_path(const std::string &error_text, const wide_text_t &state_path, bool destructive);

}  // namespace restoreagent
