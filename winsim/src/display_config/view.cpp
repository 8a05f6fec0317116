/**
 * @file winsim/src/display_config/view.cpp
 * @brief Targets of the display world, and the display-configuration views'
 *        state and test control.
 */
#include "display_config/view.h"

#include <algorithm>
#include <set>

#include "core/failures.h"

namespace winsim::display_config {
  namespace {
    // Allocated once and never deleted, so the state remains usable while other static objects are
    // being destroyed.
    view_state_t &raw_state() {
      static view_state_t *views = new view_state_t;
      return *views;
    }

    // Takes the world's mutex itself. Assigning a fresh object brings back the defaults, such as
    // build 26100 and 96 DPI, and empties the records and the database.
    void reset_views() {
      std::lock_guard lock {display::world().mutex};
      raw_state() = view_state_t {};
    }

    // The result is returned by value and built before the lock is released, so the readers below
    // hand out copies that later calls cannot change.
    template <class Use>
    auto with_state(Use use) {
      std::lock_guard lock {display::world().mutex};
      return use(state());
    }

    // Keeps just what differs between a clone and its host. Position, mode and source are dropped
    // here, and flatten takes them from the host again.
    display::clone_t as_clone(const display::output_t &output) {
      return {output.target_id, output.monitor_name, output.monitor};
    }
  }  // namespace

  view_state_t &state() {
    // The initialiser of a local static runs once, so the reset is registered a single time
    // however often the state is used.
    static const bool registered = [] {
      core::register_reset(&reset_views);
      return true;
    }();
    (void) registered;
    return raw_state();
  }

  std::vector<target_t> flatten(const display::world_t &world) {
    std::vector<target_t> targets;
    for (std::size_t adapter_index = 0; adapter_index < world.adapters.size(); ++adapter_index) {
      for (const auto &output : world.adapters[adapter_index].outputs) {
        auto head = output;
        // Targets carry no nested clones. Otherwise the copies below would repeat the list, and
        // rebuild would append clones to outputs that already have them.
        head.clones.clear();
        targets.push_back({adapter_index, head});
        for (const auto &clone : output.clones) {
          // Starts from the host, so the clone inherits its source, position, mode and attached
          // flag. An output with target 1 and clones 2 and 3 becomes three targets that differ in
          // id, monitor name and monitor.
          auto copy = head;
          copy.target_id = clone.target_id;
          copy.monitor_name = clone.monitor_name;
          copy.monitor = clone.monitor;
          targets.push_back({adapter_index, copy});
        }
      }
    }
    return targets;
  }

  // Replaces the outputs of every adapter, so the list must be complete: an adapter with no target
  // in it ends up with no outputs.
  void rebuild(display::world_t &world, const std::vector<target_t> &targets) {
    for (std::size_t adapter_index = 0; adapter_index < world.adapters.size(); ++adapter_index) {
      std::vector<display::output_t> outputs;
      // Holds positions in the outputs vector rather than pointers, which would dangle when the
      // vector grows.
      std::map<std::uint32_t, std::size_t> head_by_source;
      for (const auto &target : targets) {
        if (target.adapter_index != adapter_index) {
          continue;
        }
        // Attached targets with sources 0, 0 and 1 give two outputs, the first with one clone.
        // Detached targets skip the grouping and stay separate outputs even when their source ids
        // match.
        if (target.output.attached) {
          auto head = head_by_source.find(target.output.source_id);
          if (head != head_by_source.end()) {
            outputs[head->second].clones.push_back(as_clone(target.output));
            continue;
          }
          head_by_source[target.output.source_id] = outputs.size();
        }
        outputs.push_back(target.output);
      }
      world.adapters[adapter_index].outputs = std::move(outputs);
    }
  }

  LUID adapter_luid(const display::adapter_t &adapter) {
    return LUID {adapter.luid_low, adapter.luid_high};
  }

  bool same_luid(const LUID &left, const LUID &right) {
    return left.LowPart == right.LowPart && left.HighPart == right.HighPart;
  }

  std::uint32_t source_count(const display::adapter_t &adapter, const std::vector<target_t> &targets, std::size_t adapter_index) {
    // A count set on the adapter wins; zero means it is worked out from the targets.
    if (adapter.source_count != 0) {
      return adapter.source_count;
    }
    std::uint32_t count = 0;
    for (const auto &target : targets) {
      if (target.adapter_index == adapter_index) {
        // The count is at least the number of targets and always above the highest source id.
        // Source ids 0, 0 and 3 give 1, then 2, then max(3, 4) = 4.
        count = std::max({count + 1, target.output.source_id + 1});
      }
    }
    return count;
  }

  std::u16string source_name(const display::world_t &world, const std::vector<target_t> &targets, std::size_t adapter_index, std::uint32_t source_id) {
    // For a clone group the first target in the list decides the name; with flatten's list that is
    // the host output.
    for (const auto &target : targets) {
      if (target.adapter_index == adapter_index && target.output.attached && target.output.source_id == source_id) {
        return target.output.device_name;
      }
    }
    return numbered_source_name(world, targets, adapter_index, source_id);
  }

  std::u16string numbered_source_name(const display::world_t &world, const std::vector<target_t> &targets, std::size_t adapter_index, std::uint32_t source_id) {
    // Sources of earlier adapters are counted first so that numbers do not repeat across adapters.
    // If two earlier adapters have 2 and 4 sources, source 1 of the third gets 1 + 1 + 2 + 4 = 8.
    std::uint32_t number = source_id + 1;
    for (std::size_t earlier = 0; earlier < adapter_index; ++earlier) {
      number += source_count(world.adapters[earlier], targets, earlier);
    }
    std::u16string name = u"\\\\.\\DISPLAY";
    for (char digit : std::to_string(number)) {
      name.push_back(static_cast<char16_t>(digit));
    }
    return name;
  }

  std::optional<std::size_t> find_target(const display::world_t &world, const std::vector<target_t> &targets, const LUID &adapter, std::uint32_t target_id) {
    for (std::size_t index = 0; index < targets.size(); ++index) {
      const auto &target = targets[index];
      // Both parts are compared because two adapters may use the same target id.
      if (target.output.target_id == target_id && same_luid(adapter_luid(world.adapters[target.adapter_index]), adapter)) {
        return index;
      }
    }
    return std::nullopt;
  }

  // Built from the adapter's position and the target id, for example "0:5", so it does not depend
  // on where the target stands in a list.
  std::string target_key(const target_t &target) {
    return std::to_string(target.adapter_index) + ":" + std::to_string(target.output.target_id);
  }

  std::string topology_key(const std::vector<target_t> &targets, const configuration_t &configuration) {
    // Sets sort the members within a group and then the groups themselves, which makes the key
    // independent of target order. Every index in the configuration must be valid for the given
    // list.
    std::map<std::pair<std::size_t, std::uint32_t>, std::set<std::string>> groups;
    for (const auto &[index, placement] : configuration) {
      groups[{targets[index].adapter_index, placement.source_id}].insert(target_key(targets[index]));
    }
    std::set<std::string> group_texts;
    // The source number is left out of the text, so renumbering sources keeps the key. Targets 1
    // and 2 on one source and 3 on another, all on adapter 0, give "[0:1,0:2,][0:3,]".
    for (const auto &[source, members] : groups) {
      std::string text;
      for (const auto &member : members) {
        text += member + ",";
      }
      group_texts.insert(text);
    }
    std::string key;
    for (const auto &text : group_texts) {
      key += "[" + text + "]";
    }
    return key;
  }

  // The keys are positions in the given list, so the result must be used with that same list.
  // Detached targets have no entry.
  configuration_t current_configuration(const std::vector<target_t> &targets) {
    configuration_t configuration;
    for (std::size_t index = 0; index < targets.size(); ++index) {
      const auto &output = targets[index].output;
      if (!output.attached) {
        continue;
      }
      configuration[index] = placement_t {
        output.source_id,
        output.mode.width,
        output.mode.height,
        output.left,
        output.top,
        {output.mode.refresh_numerator, output.mode.refresh_denominator},
      };
    }
    return configuration;
  }

  std::vector<set_call_t> set_calls() {
    return with_state([](view_state_t &views) {
      return views.set_calls;
    });
  }

  int buffer_size_calls() {
    return with_state([](view_state_t &views) {
      return views.buffer_size_calls;
    });
  }

  std::vector<UINT32> device_info_calls() {
    return with_state([](view_state_t &views) {
      return views.device_info_calls;
    });
  }

  int setup_api_lookups() {
    return with_state([](view_state_t &views) {
      return views.setup_api_lookups;
    });
  }

  void ignore_next_sets(int count) {
    with_state([count](view_state_t &views) {
      views.ignored_sets = count;
      return 0;
    });
  }

  // Sets the build number that VerifyVersionInfoA compares against.
  void set_windows_build(DWORD build) {
    with_state([build](view_state_t &views) {
      views.windows_build = build;
      return 0;
    });
  }

  // Sets the value GetDpiForSystem returns; it stays until changed or reset.
  void set_system_dpi(UINT dpi) {
    with_state([dpi](view_state_t &views) {
      views.system_dpi = dpi;
      return 0;
    });
  }

  // Forgets the saved configurations alone; call records, build and DPI are kept.
  void clear_database() {
    with_state([](view_state_t &views) {
      views.database.clear();
      return 0;
    });
  }
}  // namespace winsim::display_config
