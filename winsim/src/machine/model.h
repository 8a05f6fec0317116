/**
 * @file winsim/src/machine/model.h
 * @brief The machine model's state, read from and written to the sandbox's
 *        "machine.json" on each use, for the model's API families.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <winsim/machine.h>

namespace winsim::machine {

  /// The model's state; empty without a model.
  std::optional<nlohmann::json> load();

  /// Writes the state back to the sandbox.
  void save(const nlohmann::json &state);

  volume_t volume_from_json(const nlohmann::json &entry);

  /// The volume with this letter ('C'), or with this guid ("{...}").
  std::optional<volume_t> volume_by_letter(char letter);
  std::optional<volume_t> volume_by_guid(std::string_view guid);
  std::optional<disk_t> disk_by_number(std::uint32_t number);

  /// The volume a root path names: "C:\", "C:" or "\\?\Volume{guid}\".
  std::optional<volume_t> volume_of_root(std::u16string_view root);

  /// The guid of a volume GUID path ("\\?\Volume{guid}" with or without
  /// the trailing backslash and more); empty when it is none.
  std::string guid_of_volume_path(std::u16string_view path);

  /// Throws std::bad_alloc when `throw_bad_alloc_next` named `function`,
  /// once.
  void throw_bad_alloc_if_asked(std::string_view function);

  /// Ends the process when the model asks Sleep(INFINITE) to.
  void end_endless_wait_if_asked();

}  // namespace winsim::machine
