/**
 * @file src/process/app_catalogue.h
 * @brief The applications file: the applications a client may launch and
 *        the environment variables the host sets for itself and everything
 *        it starts.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/config.h"
#include "src/platform/process.h"

namespace proc {
  /** Seconds given to an application to exit when "exit-timeout" is absent or unreadable. */
  inline constexpr std::int32_t default_exit_timeout = 5;

  /** One application of the catalogue; every text holds its value after expansion. */
  struct app_t {
    std::vector<config::prep_cmd_t> prep_cmds;  ///< the global ones (unless excluded), then the application's own
    std::vector<std::string> detached;  ///< commands started and left running
    std::string name;
    std::string cmd;  ///< main command; empty for the desktop
    std::string working_dir;  ///< without double quotes
    std::string output;  ///< file receiving the commands' output
    std::string image_path;  ///< as configured, not resolved
    std::string id;  ///< decimal, possibly with a leading '-'
    bool elevated = false;
    bool auto_detach = true;
    bool wait_all = true;
    std::int64_t exit_timeout = default_exit_timeout;  ///< seconds given for a graceful exit
  };

  /** What one successful read of the applications file yields. */
  struct catalogue_t {
    platf::environment_t env;  ///< the host's environment after "env" was applied
    std::vector<app_t> apps;  ///< in file order
  };

  /** A flag's text as the applications file holds it: "1", "0", "true" or "false" with blanks around it; none for anything else. */
  std::optional<bool> read_flag_text(std::string_view text);

  /** The text of "exit-timeout": a decimal integer of 32 bits, with an optional sign and blanks around it; none for anything else. */
  std::optional<std::int32_t> read_exit_timeout_text(std::string_view text);

  /**
   * @brief `text` with "$$" turned into "$" and every $(NAME) replaced by the
   *        value of NAME in `env` (ignoring case; empty when unset).
   *
   * Substituted values are not scanned again.
   *
   * @throws std::out_of_range ("Missing closing bracket ')'") for a "$(" without its ")".
   */
  std::string expand_env(const platf::environment_t &env, std::string_view text);

  /**
   * @brief The ')' that closes the '(' at `open`, counting nested pairs.
   * @throws std::out_of_range ("Missing closing bracket ')'") when `end` comes first.
   */
  std::string_view::const_iterator find_closing_bracket(std::string_view::const_iterator open, std::string_view::const_iterator end);

  /**
   * @brief Read the applications file.
   *
   * Sets the file's "env" variables in the host's own environment (they stay
   * set even when a later step fails), then builds the applications with
   * their ids. Any failure (unreadable file, bad JSON, JSON nested too deep,
   * a missing "apps", "env" or "name", an unclosed "$(") is logged with its
   * own text at error level and gives an empty result. A flag or timeout
   * that cannot be read is logged as a warning and takes its default.
   */
  std::optional<catalogue_t> parse(const std::string &file_name);
}  // namespace proc
