/**
 * @file restoreagent/state_file.h
 * @brief The job's state file: INI values read and written through the
 *        private-profile functions, and the journaled write that never
 *        edits the state file in place.
 */
#pragma once

#include "restoreagent/wide_text.h"

namespace restoreagent {

  /// Longest value the state file may hold, in characters.
  inline constexpr std::size_t longest_state_value = 510;

  /// The value, empty when missing; raises CONFIG_TOO_LONG when it is
  /// longer than `longest_state_value`.
  wide_text_t ini_get(const wide_text_t &file, const WCHAR *section, const WCHAR *key);

  /// Writes one value in place; raises CONFIG_WRITE.
  void ini_set(const wide_text_t &file, const WCHAR *section, const WCHAR *key, const wide_text_t &value);

  /// The journal's path: the state path followed by ".journal".
  wide_text_t journal_path(const wide_text_t &state_path);

  /// Flushes the journal and moves it over the state file (STATE_OPEN,
  /// STATE_FLUSH, STATE_COMMIT).
  void commit_journal(const wide_text_t &journal, const wide_text_t &state_path);

  /// Deletes a leftover journal (it must be no reparse point), copies the
  /// state file to the journal, writes the value there and commits it.
  void ini_set_journaled(const wide_text_t &state_path, const WCHAR *section, const WCHAR *key, const wide_text_t &value);

}  // namespace restoreagent
