/**
 * @file src/process/command_working_dir.h
 * @brief The folder a command runs in when its application names none: the
 *        folder of the executable the command starts.
 */
#pragma once

#include <filesystem>
#include <string>

namespace proc {
  /** A path as process control's log lines print one: in double quotes, '&' escaping '"' and '&'. */
  std::string quoted_path(const std::filesystem::path &path);

  /**
   * @brief The folder of the program that `command` (UTF-8, after expansion)
   *        starts, found from the command text and the host's own PATH and
   *        PATHEXT.
   *
   * Any thread may call it; nothing is changed.
   *
   * @return Empty for a URL, and (after one error line) for an empty
   *         command or a program that is not found.
   */
  std::filesystem::path command_working_dir(const std::string &command);
}  // namespace proc
