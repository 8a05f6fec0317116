/**
 * @file winsim/src/process/command_line.h
 * @brief How a started program's C runtime splits its command line.
 */
#pragma once

#include <string>
#include <vector>

namespace winsim::process {

  /// The argv a Windows C runtime builds from a command line: the program
  /// name ends at the first blank outside double quotes (quotes removed,
  /// backslashes literal); the other arguments follow the backslash and
  /// quote rules, a doubled quote inside a quoted part giving a literal one.
  std::vector<std::string> split_command_line(const std::string &line);

}  // namespace winsim::process
