/**
 * @file winsim/src/display_config/view.h
 * @brief The display world seen as display targets, and the state of the
 *        display-configuration views (records, database, DPI, build).
 *
 * Everything here is used with `display::world().mutex` held.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <winsim/display_config.h>

#include "display/model.h"

namespace winsim::display_config {

  /// One target: for a clone, its host output's desktop fields with the
  /// clone's target, monitor name and monitor.
  struct target_t {
    std::size_t adapter_index = 0;
    display::output_t output;
  };

  /// A target's place in a configuration.
  struct placement_t {
    std::uint32_t source_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    DISPLAYCONFIG_RATIONAL refresh {};
  };

  /// By target index (of `flatten`'s list).
  using configuration_t = std::map<std::size_t, placement_t>;

  struct view_state_t {
    std::vector<set_call_t> set_calls;
    std::vector<UINT32> device_info_calls;
    int buffer_size_calls = 0;
    int setup_api_lookups = 0;
    int ignored_sets = 0;
    DWORD windows_build = 26100;
    UINT system_dpi = 96;
    /// Saved configurations by topology key; placements by target key.
    std::map<std::string, std::map<std::string, placement_t>> database;
  };

  /// The views' state; registers its reset on first use. Hold the world's mutex.
  view_state_t &state();

  /// Every target of the world, adapter by adapter, each output followed by its clones.
  std::vector<target_t> flatten(const display::world_t &world);

  /// Puts targets back as outputs: attached targets that share a source
  /// become one output with clones, in the order of the list.
  void rebuild(display::world_t &world, const std::vector<target_t> &targets);

  LUID adapter_luid(const display::adapter_t &adapter);
  bool same_luid(const LUID &left, const LUID &right);

  /// Number of sources of an adapter.
  std::uint32_t source_count(const display::adapter_t &adapter, const std::vector<target_t> &targets, std::size_t adapter_index);

  /// The GDI name of a source: the attached output's, else "\\.\DISPLAY<n>"
  /// numbered across adapters.
  std::u16string source_name(const display::world_t &world, const std::vector<target_t> &targets, std::size_t adapter_index, std::uint32_t source_id);

  /// "\\.\DISPLAY<n>", numbered across the adapters' sources from 1.
  std::u16string numbered_source_name(const display::world_t &world, const std::vector<target_t> &targets, std::size_t adapter_index, std::uint32_t source_id);

  /// Index of the target with this adapter and id.
  std::optional<std::size_t> find_target(const display::world_t &world, const std::vector<target_t> &targets, const LUID &adapter, std::uint32_t target_id);

  /// A key that names a target across configurations.
  std::string target_key(const target_t &target);

  /// The grouping of targets by source, independent of order.
  std::string topology_key(const std::vector<target_t> &targets, const configuration_t &configuration);

  /// The current desktop as a configuration.
  configuration_t current_configuration(const std::vector<target_t> &targets);

}  // namespace winsim::display_config
