/**
 * @file src/platform/common.h
 * @brief Platform services the rest of the host calls, without the
 *        platform's own types.
 */
#pragma once

#include <filesystem>
#include <string>

namespace platf {
  /**
   * @brief The configuration folder: "config" in the folder of the running
   *        executable. Neither created nor checked here.
   */
  std::filesystem::path config_dir();

  /** The computer's host name as UTF-8; "Lumivane" (after an error line) when it cannot be read. */
  std::string get_host_name();

  /** Open a URL with the user's default handler; failures are logged. */
  void open_url(const std::string &url);
}  // namespace platf
