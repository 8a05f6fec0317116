/**
 * @file src/webui/confighttp_app_fields.h
 * @brief What an application must hold before it is saved: every typed
 *        member in a form the catalogue reads, and only text that the
 *        GameStream clients' XML can carry.
 */
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace confighttp {
  /**
   * @brief The reason, written for the administrator, why `app` cannot be
   *        stored; none when it can.
   *
   * Texts ("name", required, and "cmd", "working-dir", "output",
   * "image-path") must be strings; flags ("exclude-global-prep-cmd",
   * "elevated", "auto-detach", "wait-all") and "exit-timeout" must read as
   * the catalogue reads them; "prep-cmd" must be a list of objects with text
   * "do" and "undo" and a flag "elevated"; "detached" a list of texts. No
   * string or member name anywhere may hold a character XML 1.0 forbids.
   * Expects `app` nested no deeper than the JSON input limit.
   */
  std::optional<std::string> app_fields_problem(const nlohmann::json &app);
}  // namespace confighttp
