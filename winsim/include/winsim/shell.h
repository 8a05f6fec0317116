/**
 * @file winsim/include/winsim/shell.h
 * @brief Test control of ShellExecuteExW: what it was asked to start, and
 *        how the start turns out.
 *
 * `winsim::reset_all` forgets the requests and the program.
 * `winsim::fail_next("ShellExecuteExW", error)` makes a request fail with
 * that Win32 error (ERROR_CANCELLED when the user declines elevation) after
 * it is recorded, without running the program.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace winsim::shell {

  /// One ShellExecuteExW request, texts as UTF-8 (empty when not given).
  struct execute_call_t {
    std::string verb;
    std::string file;
    std::string parameters;
    std::string directory;
    int show;
    ULONG mask;
  };

  /// Every request since the last `winsim::reset_all`, failed ones included.
  std::vector<execute_call_t> execute_calls();

  /// Runs in place of the started program, before ShellExecuteExW returns,
  /// so a test can let it do its work (start a service, say).
  void set_program(std::function<void(const execute_call_t &)> program);

}  // namespace winsim::shell
