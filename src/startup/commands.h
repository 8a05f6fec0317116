/**
 * @file src/startup/commands.h
 * @brief The commands `lumivane` runs instead of the host ("--creds",
 *        "--help", "--version", "--restore-nvprefs-undo") and their table.
 */
#pragma once

#include <map>
#include <string_view>

#include "src/config/config.h"

namespace cmd {
  /**
   * @brief A command: program name (argument 0), the number of arguments
   *        after the command and those arguments (the tail of the process's
   *        own argument array). Returns the process exit code.
   */
  using handler_t = int (*)(const char *program_name, int argc, char **argv);

  /** Exit code for a command name that is not in the table. */
  inline constexpr int unknown_command_exit_code = 7;

  /**
   * @brief Set the web interface's username (first argument) and password
   *        (second); fewer than two arguments or a "help" among the first two
   *        print the usage text instead. Returns 0.
   */
  int creds(const char *program_name, int argc, char **argv);

  /** Print the usage text. Returns 0. */
  int help(const char *program_name, int argc, char **argv);

  /** Nothing more: start-up has logged the version line already. Returns 0. */
  int version(const char *program_name, int argc, char **argv);

  /** Put back NVIDIA driver settings that an earlier run left changed. Returns 0. */
  int restore_nvprefs_undo(const char *program_name, int argc, char **argv);

  /**
   * @brief Run the named command (exact, case-sensitive match) and return
   *        its result; an unknown name logs the list of commands and gives
   *        `unknown_command_exit_code`.
   */
  int run(const char *program_name, const config::command_t &command);
}  // namespace cmd

/** Command name to handler, in byte-wise name order; never changed. */
extern const std::map<std::string_view, cmd::handler_t> cmd_to_func;
