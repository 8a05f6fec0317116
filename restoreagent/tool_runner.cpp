/**
 * @file restoreagent/tool_runner.cpp
 * @brief Starting the Windows PE tools.
 */
#include "restoreagent/tool_runner.h"

#include <vector>

#include "restoreagent/agent_error.h"
#include "restoreagent/handle_guard.h"

namespace restoreagent {
  namespace {
    // Runs a program from the Windows system folder and raises an error code when it cannot start,
    // cannot be waited for or exits with anything but 0. The path from system_folder goes through
    // quote_argument; `arguments` is appended as it stands, so the caller quotes its parts.
    constexpr UINT system_folder_length = MAX_PATH;

    wide_text_t system_folder() {
      WCHAR buffer[system_folder_length] = {};
      const UINT length = GetSystemDirectoryW(buffer, system_folder_length);
      // With too small a buffer the call returns the size it needs, not 0, hence the upper bound.
      check_or_throw(length > 0 && length < system_folder_length, "SYSTEM_DIRECTORY");
      return wide_text_t(buffer, length);
    }
  }  // namespace

  wide_text_t quote_argument(const wide_text_t &text) {
    check_or_throw(text.find_first_of(RA_WIDE("\"\r\n")) == wide_text_t::npos, "INVALID_ARGUMENT");
    const auto last_other = text.find_last_not_of(RA_WIDE('\\'));
    const auto trailing_backslashes = last_other == wide_text_t::npos ? text.size() : text.size() - last_other - 1;
    return RA_WIDE("\"") + text + wide_text_t(trailing_backslashes, RA_WIDE('\\')) + RA_WIDE("\"");
  }

  int run_system_tool(const WCHAR *tool, const wide_text_t &arguments) {
    const auto tool_path = system_folder() + RA_WIDE("\\") + tool;
    const auto command_line = quote_argument(tool_path) + RA_WIDE(" ") + arguments;
    // CreateProcessW may write into the command line, so it gets its own copy.
    std::vector<WCHAR> writable_line(command_line.begin(), command_line.end());
    // The copied range has no terminator, which CreateProcessW needs.
    writable_line.push_back(0);

    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    const BOOL started = CreateProcessW(tool_path.c_str(), writable_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    check_or_throw(started != FALSE, "PROCESS_START");
    // Both handles get their guards before the checks below can throw.
    handle_guard_t process_handle {process.hProcess};
    handle_guard_t thread_handle {process.hThread};

    check_or_throw(WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0, "PROCESS_WAIT");
    DWORD exit_code = 0;
    check_or_throw(GetExitCodeProcess(process.hProcess, &exit_code) != FALSE, "PROCESS_EXIT");
    check_or_throw(exit_code == 0, "CHILD_FAILED");
    return 0;
  }

}  // namespace restoreagent
