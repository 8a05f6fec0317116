/**
 * @file restoreagent/tool_runner.h
 * @brief Starting the Windows PE tools from the system folder and waiting
 *        for them.
 */
#pragma once

#include "restoreagent/wide_text.h"

namespace restoreagent {

  /// The text in double quotes, with each backslash at its end doubled so
  /// the closing quote stays a quote; raises INVALID_ARGUMENT for text with
  /// a double quote, carriage return or line feed.
  wide_text_t quote_argument(const wide_text_t &text);

  /// Starts the tool (system folder + "\" + `tool`) with the quoted tool
  /// path, a space and `arguments` as its command line, waits for it without
  /// a time limit and returns 0 when it exits with 0. Raises SYSTEM_DIRECTORY,
  /// PROCESS_START, PROCESS_WAIT, PROCESS_EXIT or CHILD_FAILED.
  int run_system_tool(const WCHAR *tool, const wide_text_t &arguments);

}  // namespace restoreagent
