/**
 * @file src/platform/windows/process/process_launch.h
 * @brief The steps of starting a command as the interactive user: start-up
 *        information, environment blocks, tokens, impersonation and the
 *        resolution of a command into the command line to create.
 */
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <system_error>

#include <windows.h>

#include "src/platform/process.h"

namespace platf {
  using wide_string_t = std::basic_string<WCHAR>;

  /** An attribute list for `attribute_count` attributes on the process heap; nullptr when it cannot be had. */
  LPPROC_THREAD_ATTRIBUTE_LIST allocate_proc_thread_attribute_list(DWORD attribute_count);

  void free_proc_thread_attribute_list(LPPROC_THREAD_ATTRIBUTE_LIST list);

  /**
   * @brief Fill `startup_info` in place (the attribute list points into it,
   *        so it must not move until the process is created).
   *
   * With a file, the child's standard output and error go to it and it is
   * the only handle inherited; with a job, the child starts in it. The caller
   * releases `lpAttributeList` with `free_proc_thread_attribute_list`.
   * When the attribute list cannot be had, `lpAttributeList` is nullptr and
   * `ec` is 12 (not enough memory).
   */
  void create_startup_info(STARTUPINFOEXW &startup_info, std::FILE *file, HANDLE *job, std::error_code &ec);

  /**
   * @brief The environment as a UTF-16 block: "name=value" strings each
   *        ended by NUL, then one more NUL. A name or value is cut at a NUL
   *        of its own, so that no text (a client's, say) can add an entry.
   */
  wide_string_t create_environment_block(const environment_t &env);

  /**
   * @brief Merge the profile environment of the token's user into `env`:
   *        profile variables win, and PATH becomes the profile's PATH, ';'
   *        and the caller's.
   * @return false when the profile environment cannot be had.
   */
  bool merge_user_env(environment_t &env, HANDLE token);

  /**
   * @brief The console user's token, the linked elevated one when `elevated`
   *        is set and the user may elevate; the caller closes it.
   * @return nullptr (after a log line) when there is none.
   */
  HANDLE console_user_token(bool elevated);

  /** True when the token is a member of the built-in Administrators group; false on any failure. */
  bool is_token_admin(HANDLE token);

  /** True when the calling thread runs as the local system account; false on any failure. */
  bool running_as_system();

  /**
   * @brief The launch's result: the child when the creation call succeeded
   *        and `ec` is clear, otherwise an empty child (a failed call sets
   *        `ec` to 22 after logging `creation_error`).
   */
  child_t finish_launch(bool created, DWORD creation_error, const std::string &cmd, std::error_code &ec, PROCESS_INFORMATION &process_info);

  /**
   * @brief The command line to create for a command as the user wrote it.
   *
   * An executable comes back unchanged; a URL or document becomes the
   * "open" command registered for its scheme or type (looked up in the
   * token's user's associations; NULL for the host's), or the `cmd.exe`
   * start trampoline when none is registered, which also turns
   * `creation_flags` into those of a windowless process. Never fails: on any
   * problem the command comes back unchanged.
   */
  wide_string_t resolve_command(const std::string &cmd, const wide_string_t &start_dir, HANDLE token, DWORD &creation_flags);

  /** One argument quoted by the Windows command-line rules. */
  wide_string_t quote_for_command_line(const wide_string_t &argument);

  /** One argument with '^' before each character special to `cmd.exe`. */
  wide_string_t escape_for_cmd(const wide_string_t &argument);

  /**
   * @brief Map HKEY_CLASSES_ROOT and HKEY_CURRENT_USER of the whole process
   *        to the token's user; a NULL token restores the default mapping.
   *        Hold the resolver's lock around the mapping and its undo.
   */
  bool override_per_user_predefined_keys(HANDLE token);

  /**
   * @brief Run `callback` while the calling thread impersonates the token's user.
   * @return 13 (permission denied) when impersonation fails (the callback
   *         does not run), else no error. When the thread cannot return to
   *         its own identity the host ends at once.
   */
  std::error_code run_as_user(HANDLE token, const std::function<void()> &callback);
}  // namespace platf
