/**
 * @file restoreagent/state_file.cpp
 * @brief The job's state file and its journaled writes.
 */
#include "restoreagent/state_file.h"

#include "restoreagent/agent_error.h"
#include "restoreagent/handle_guard.h"
#include "restoreagent/job_support.h"

namespace restoreagent {
  namespace {
    // Reads and changes single values of the INI state file. A journaled write copies the file,
    // edits the copy, flushes it and renames it over the original, so an interruption before the
    // rename leaves the old state whole.
    constexpr DWORD value_buffer_length = 512;
  }  // namespace

  wide_text_t ini_get(const wide_text_t &file, const WCHAR *section, const WCHAR *key) {
    WCHAR buffer[value_buffer_length] = {};
    // A missing key or file gives an empty text, the same as an empty value. An overlong value is
    // cut to the buffer without an error, so the returned length is what reveals it.
    const DWORD length = GetPrivateProfileStringW(section, key, RA_WIDE(""), buffer, value_buffer_length, file.c_str());
    check_or_throw(length <= longest_state_value, "CONFIG_TOO_LONG");
    return wide_text_t(buffer, length);
  }

  void ini_set(const wide_text_t &file, const WCHAR *section, const WCHAR *key, const wide_text_t &value) {
    check_or_throw(WritePrivateProfileStringW(section, key, value.c_str(), file.c_str()) != FALSE, "CONFIG_WRITE");
  }

  wide_text_t journal_path(const wide_text_t &state_path) {
    return state_path + RA_WIDE(".journal");
  }

  void commit_journal(const wide_text_t &journal, const wide_text_t &state_path) {
    handle_guard_t file {CreateFileW(journal.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    check_or_throw(file.valid(), "STATE_OPEN");
    check_or_throw(FlushFileBuffers(file.get()) != FALSE, "STATE_FLUSH");
    // The handle shares nothing, so it must be closed before the rename can succeed.
    file.close();
    check_or_throw(MoveFileExW(journal.c_str(), state_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE, "STATE_COMMIT");
  }

  void ini_set_journaled(const wide_text_t &state_path, const WCHAR *section, const WCHAR *key, const wide_text_t &value) {
    const auto journal = journal_path(state_path);
    // A journal left by an interrupted write was never committed, so it is dropped; the copy below
    // refuses to overwrite one.
    if (path_exists(journal)) {
      require_real_path(journal);
      check_or_throw(DeleteFileW(journal.c_str()) != FALSE, "JOURNAL_CLEANUP");
    }
    check_or_throw(CopyFileW(state_path.c_str(), journal.c_str(), TRUE) != FALSE, "STATE_COPY");
    ini_set(journal, section, key, value);
    commit_journal(journal, state_path);
  }

}  // namespace restoreagent
