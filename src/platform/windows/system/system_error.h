/**
 * @file src/platform/windows/system/system_error.h
 * @brief Logging a Windows error with the system's text for it, and the
 *        render-device path video encoding asks for.
 */
#pragma once

#include <filesystem>
#include <string_view>

#include <windows.h>

namespace platf {
  /**
   * @brief Logs one error line: the prefix, ": " and the system's text for
   *        `code` (with the text's own closing line break); the line ends
   *        after ": " when the system has no text for the code.
   *
   * Any thread may call it.
   */
  void log_system_error(std::string_view prefix, DWORD code);

  /** Always empty: Windows has no render-device node, and encoding takes empty as none. */
  std::filesystem::path render_device_path();
}  // namespace platf
