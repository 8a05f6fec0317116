/**
 * @file winsim/src/display_config/ccd.cpp
 * @brief The Connecting and Configuring Displays calls over the display world.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include <windows.h>
#include <winsim/display_config.h>

#include "core/failures.h"
#include "display_config/view.h"
#include "strings/utf.h"

namespace winsim::display_config {
  namespace {
    // Marks an absent entry in the 16-bit mode indexes of a path. Each of these shares a 32-bit
    // field with another 16-bit value, so DISPLAYCONFIG_PATH_MODE_IDX_INVALID, which sets all 32
    // bits, makes both halves read as this value.
    constexpr UINT16 no_index = 0xffff;

    // The two arrays a query hands out. Paths refer to modes by position, so entries of modes must
    // not be reordered or removed once a path holds their index.
    struct configuration_lists_t {
      std::vector<DISPLAYCONFIG_PATH_INFO> paths;
      std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    };

    // A zero denominator counts as 0 Hz instead of dividing by zero; 60000/1001 gives about 59.94.
    double refresh_hz(const DISPLAYCONFIG_RATIONAL &rate) {
      return rate.Denominator == 0 ? 0.0 : static_cast<double>(rate.Numerator) / rate.Denominator;
    }

    // The desktop side of an attached output: its size and its place on the desktop. Outputs
    // cloned from one source share a single entry, made by build_lists from the first of them.
    DISPLAYCONFIG_MODE_INFO source_mode(const LUID &adapter, const display::output_t &output) {
      DISPLAYCONFIG_MODE_INFO mode {};
      mode.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
      mode.id = output.source_id;
      mode.adapterId = adapter;
      mode.sourceMode.width = output.mode.width;
      mode.sourceMode.height = output.mode.height;
      mode.sourceMode.pixelFormat = DISPLAYCONFIG_PIXELFORMAT_32BPP;
      mode.sourceMode.position = {output.left, output.top};
      return mode;
    }

    // The signal side of an output. The timings are derived, not stored: a fixed blanking of 160
    // columns and 45 lines is added to the mode, and the frequencies follow from that total.
    DISPLAYCONFIG_MODE_INFO target_mode(const LUID &adapter, const display::output_t &output) {
      DISPLAYCONFIG_MODE_INFO mode {};
      mode.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
      mode.id = output.target_id;
      mode.adapterId = adapter;
      auto &signal = mode.targetMode.targetVideoSignalInfo;
      const DISPLAYCONFIG_RATIONAL refresh {output.mode.refresh_numerator, output.mode.refresh_denominator};
      signal.activeSize = {output.mode.width, output.mode.height};
      signal.totalSize = {output.mode.width + 160, output.mode.height + 45};
      signal.vSyncFreq = refresh;
      // Lines per second, cut to a whole number: 1920x1080 at 60 Hz has 1125 total lines and gives
      // 67500, while 60000/1001 Hz gives 67432.
      signal.hSyncFreq = {static_cast<UINT32>(refresh_hz(refresh) * signal.totalSize.cy), 1};
      // Total pixels per second: for 1920x1080 at 60 Hz, 60 * 2080 * 1125 = 140400000.
      signal.pixelRate = static_cast<UINT64>(refresh_hz(refresh) * signal.totalSize.cx * signal.totalSize.cy);
      signal.videoStandard = 255;
      signal.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
      return mode;
    }

    // An inactive path from a source to the output's target, with no modes, no refresh rate and no
    // in-use status. build_lists fills those in for the active path of an attached output. The
    // source is a parameter because a target is also listed with sources it is not using.
    DISPLAYCONFIG_PATH_INFO path_for(const LUID &adapter, const display::output_t &output, std::uint32_t source_id) {
      DISPLAYCONFIG_PATH_INFO path {};
      path.sourceInfo.adapterId = adapter;
      path.sourceInfo.id = source_id;
      path.sourceInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
      path.targetInfo.adapterId = adapter;
      path.targetInfo.id = output.target_id;
      path.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
      path.targetInfo.outputTechnology = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
      path.targetInfo.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
      path.targetInfo.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
      path.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
      path.targetInfo.targetAvailable = TRUE;
      path.flags = DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;
      return path;
    }

    /// The paths and modes of the world, the active path of a target first.
    configuration_lists_t build_lists(const display::world_t &world, bool all_paths) {
      // Works on the flattened target list, so the order of paths and modes follows it and two
      // calls on an unchanged world agree. That lets the sizes from GetDisplayConfigBufferSizes
      // fit a later QueryDisplayConfig.
      const auto targets = flatten(world);
      configuration_lists_t lists;
      // Keyed by adapter index and source id, because source ids are only distinguished within
      // their adapter.
      std::map<std::pair<std::size_t, std::uint32_t>, std::pair<UINT16, UINT16>> source_modes;  // clone group, mode index
      for (const auto &target : targets) {
        const auto &adapter = world.adapters[target.adapter_index];
        const auto luid = adapter_luid(adapter);
        const auto &output = target.output;
        if (output.attached) {
          const auto source_key = std::make_pair(target.adapter_index, output.source_id);
          // The first output on a source adds the source mode and later ones reuse it. Two outputs
          // cloned from source 0 give modes 0 (source), 1 and 2 (targets), and two paths that both
          // name source mode 0 and the same clone group.
          if (!source_modes.contains(source_key)) {
            UINT16 mode_index = no_index;
            // A source without a mode still gets a clone group, but its paths carry no_index as
            // source mode.
            if (output.has_source_mode) {
              mode_index = static_cast<UINT16>(lists.modes.size());
              lists.modes.push_back(source_mode(luid, output));
            }
            // The right side is evaluated before operator[] inserts the key, so size() is the
            // number of sources seen earlier: the first gets clone group 0, the second 1.
            source_modes[source_key] = {static_cast<UINT16>(source_modes.size()), mode_index};
          }
          auto path = path_for(luid, output, output.source_id);
          // Writing the two 16-bit halves replaces the invalid 32-bit index that path_for left in
          // the same storage.
          path.sourceInfo.cloneGroupId = source_modes[source_key].first;
          path.sourceInfo.sourceModeInfoIdx = source_modes[source_key].second;
          path.sourceInfo.statusFlags = DISPLAYCONFIG_SOURCE_IN_USE;
          path.targetInfo.desktopModeInfoIdx = no_index;
          // Must be read before the push_back below, while size() is still the position the target
          // mode will get.
          path.targetInfo.targetModeInfoIdx = static_cast<UINT16>(lists.modes.size());
          lists.modes.push_back(target_mode(luid, output));
          path.targetInfo.refreshRate = {output.mode.refresh_numerator, output.mode.refresh_denominator};
          path.targetInfo.statusFlags = DISPLAYCONFIG_TARGET_IN_USE;
          path.flags |= DISPLAYCONFIG_PATH_ACTIVE;
          lists.paths.push_back(path);
        }
        // Inactive paths are listed only for an all-paths query. They add no modes, so the mode
        // count is the same for both kinds of query.
        if (!all_paths) {
          continue;
        }
        const auto sources = source_count(adapter, targets, target.adapter_index);
        for (std::uint32_t source_id = 0; source_id < sources; ++source_id) {
          // Skips the pairing already listed as active. With two sources, a target attached to
          // source 0 gets its active path and one for source 1, and a detached target gets two
          // inactive paths.
          if (!(output.attached && output.source_id == source_id)) {
            lists.paths.push_back(path_for(luid, output, source_id));
          }
        }
      }
      return lists;
    }

    /// "0x" and the flags in upper-case hexadecimal, as failures of one flag set are named.
    std::string flags_text(UINT32 flags) {
      // Room for "0x", eight digits and the terminator, 11 characters at most.
      char text[16];
      std::snprintf(text, sizeof(text), "0x%X", flags);
      return text;
    }

    // Exactly one of all-paths and only-active must be set. Both together match neither
    // comparison, the database query is refused, and the virtual-mode-aware bit is the only extra
    // one accepted.
    bool valid_query_flags(UINT32 flags) {
      const auto kind = flags & (QDC_ALL_PATHS | QDC_ONLY_ACTIVE_PATHS | QDC_DATABASE_CURRENT);
      return (kind == QDC_ALL_PATHS || kind == QDC_ONLY_ACTIVE_PATHS) && (flags & ~(kind | QDC_VIRTUAL_MODE_AWARE)) == 0;
    }

    // The size must match exactly and the rate within 0.01 Hz, so 59.94 written as 5994/100
    // matches 60000/1001 but 60/1 does not. A zero denominator matches nothing, and neither does a
    // monitor without modes.
    bool supports(const display::monitor_t &monitor, const placement_t &placement) {
      return std::any_of(monitor.supported_modes.begin(), monitor.supported_modes.end(), [&](const display::mode_t &mode) {
        return mode.width == placement.width && mode.height == placement.height && placement.refresh.Denominator != 0 &&
               std::fabs(refresh_hz({mode.refresh_numerator, mode.refresh_denominator}) - refresh_hz(placement.refresh)) < 0.01;
      });
    }

    /// The supported mode nearest to the placement: same size if possible, then the nearest rate.
    void settle_on_nearest(const display::monitor_t &monitor, placement_t &placement) {
      // Stays null when the monitor lists no modes; the placement is then left as it was.
      const display::mode_t *best = nullptr;
      auto distance = [&](const display::mode_t &mode) {
        const double size = std::fabs(double(mode.width) - placement.width) + std::fabs(double(mode.height) - placement.height);
        const double rate = std::fabs(refresh_hz({mode.refresh_numerator, mode.refresh_denominator}) - refresh_hz(placement.refresh));
        // One pixel of size difference weighs as much as 1000 Hz. For a wish of 1920x1080 at 144
        // Hz, 1920x1080 at 60 Hz scores 84 and 1280x720 at 144 Hz scores 1000000, so the first
        // wins.
        return size * 1000.0 + rate;
      };
      for (const auto &mode : monitor.supported_modes) {
        // The strict comparison keeps the earlier mode on a tie.
        if (!best || distance(mode) < distance(*best)) {
          best = &mode;
        }
      }
      if (best) {
        placement.width = best->width;
        placement.height = best->height;
        placement.refresh = {best->refresh_numerator, best->refresh_denominator};
      }
    }

    // The arguments of one SetDisplayConfig call. It borrows the caller's arrays, so it must not
    // outlive the call, and set_configuration checks the pointers against the counts before
    // anything reads them.
    struct request_t {
      const DISPLAYCONFIG_PATH_INFO *paths;
      UINT32 path_count;
      const DISPLAYCONFIG_MODE_INFO *modes;
      UINT32 mode_count;
      UINT32 flags;
    };

    /// The configuration the supplied paths ask for; an error code when Windows would refuse it.
    LONG plan_configuration(const display::world_t &world, const std::vector<target_t> &targets, const request_t &request, configuration_t &planned) {
      // With a supplied topology only targets, sources and clone groups are read here; sizes,
      // rates and positions come later from take_modes_from_database.
      const bool topology_only = request.flags & SDC_TOPOLOGY_SUPPLIED;
      const bool allow_changes = request.flags & SDC_ALLOW_CHANGES;
      // The clone group first given for each source; every later active path from that source must
      // repeat it.
      std::map<std::pair<std::size_t, std::uint32_t>, UINT32> clone_group_of_source;
      // Targets that came without a source mode. Their position is chosen after the loop, when the
      // extent of the explicitly placed ones is known.
      std::set<std::size_t> without_mode;
      for (UINT32 index = 0; index < request.path_count; ++index) {
        const auto &path = request.paths[index];
        // Inactive paths are skipped without checks. A target with no active path stays out of the
        // plan, and apply then detaches it.
        if (!(path.flags & DISPLAYCONFIG_PATH_ACTIVE)) {
          continue;
        }
        const auto target_index = find_target(world, targets, path.targetInfo.adapterId, path.targetInfo.id);
        // Refuses an unknown target, one that an earlier active path already planned, and one the
        // caller marks unavailable.
        if (!target_index || planned.contains(*target_index) || path.targetInfo.targetAvailable == FALSE) {
          return ERROR_INVALID_PARAMETER;
        }
        const auto &target = targets[*target_index];
        const auto &adapter = world.adapters[target.adapter_index];
        // The source must belong to the target's own adapter and be within that adapter's number
        // of sources.
        if (!same_luid(path.sourceInfo.adapterId, adapter_luid(adapter)) || path.sourceInfo.id >= source_count(adapter, targets, target.adapter_index)) {
          return ERROR_INVALID_PARAMETER;
        }
        const auto source_key = std::make_pair(target.adapter_index, path.sourceInfo.id);
        // try_emplace leaves an existing entry alone, so the comparison below is against the first
        // path's group.
        const auto group = clone_group_of_source.try_emplace(source_key, path.sourceInfo.cloneGroupId);
        if (group.first->second != path.sourceInfo.cloneGroupId) {
          return ERROR_INVALID_PARAMETER;
        }
        placement_t placement {path.sourceInfo.id};
        if (topology_only) {
          planned[*target_index] = placement;
          continue;
        }
        const auto source_index = path.sourceInfo.sourceModeInfoIdx;
        if (source_index != no_index) {
          // The index comes from the caller, so its range is checked before the entry is read, and
          // the entry must be of the source kind.
          if (source_index >= request.mode_count || request.modes[source_index].infoType != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
            return ERROR_INVALID_PARAMETER;
          }
          const auto &mode = request.modes[source_index].sourceMode;
          placement.width = mode.width;
          placement.height = mode.height;
          placement.left = mode.position.x;
          placement.top = mode.position.y;
        } else if (allow_changes) {
          // Without a source mode an attached output keeps its present size. A detached one takes
          // its monitor's first supported mode, or its own stored mode when the monitor lists
          // none.
          const auto &current = target.output;
          const auto &fallback = current.monitor.supported_modes.empty() ? current.mode : current.monitor.supported_modes.front();
          const auto &mode = current.attached ? current.mode : fallback;
          placement.width = mode.width;
          placement.height = mode.height;
          without_mode.insert(*target_index);
        } else {
          return ERROR_INVALID_PARAMETER;
        }
        const auto target_index_in_modes = path.targetInfo.targetModeInfoIdx;
        if (target_index_in_modes != no_index) {
          if (target_index_in_modes >= request.mode_count || request.modes[target_index_in_modes].infoType != DISPLAYCONFIG_MODE_INFO_TYPE_TARGET) {
            return ERROR_INVALID_PARAMETER;
          }
          // The rate is taken from the first of these that applies: the target mode, the output's
          // present rate when the path names neither mode, or the path's own refreshRate when it
          // names only a source mode.
          placement.refresh = request.modes[target_index_in_modes].targetMode.targetVideoSignalInfo.vSyncFreq;
        } else if (source_index == no_index) {
          placement.refresh = {target.output.mode.refresh_numerator, target.output.mode.refresh_denominator};
        } else {
          placement.refresh = path.targetInfo.refreshRate;
        }
        // Runs for supplied and chosen values alike. Only SDC_ALLOW_CHANGES lets the result differ
        // from the request; otherwise an unsupported mode refuses the whole call.
        if (!supports(target.output.monitor, placement)) {
          if (!allow_changes) {
            return ERROR_INVALID_PARAMETER;
          }
          settle_on_nearest(target.output.monitor, placement);
        }
        planned[*target_index] = placement;
      }
      // A request without any active path is refused, so a successful call cannot detach every
      // output.
      if (planned.empty()) {
        return ERROR_INVALID_PARAMETER;
      }
      if (topology_only) {
        return ERROR_SUCCESS;
      }
      // Targets placed by the system go right of the desktop, one source each.
      std::int32_t right = 0;
      // Finds the right edge of the explicitly placed targets, never less than 0. The widths are
      // final here because settle_on_nearest has already run.
      for (const auto &[index, placement] : planned) {
        if (!without_mode.contains(index)) {
          right = std::max(right, placement.left + static_cast<std::int32_t>(placement.width));
        }
      }
      std::map<std::pair<std::size_t, std::uint32_t>, std::pair<std::int32_t, std::int32_t>> placed_sources;
      for (const auto index : without_mode) {
        auto &placement = planned[index];
        const auto source_key = std::make_pair(targets[index].adapter_index, placement.source_id);
        // Targets sharing a source get the same origin, and only the first of them moves the edge.
        // With an explicit 1920-wide target at 0, a 1280-wide one goes to left 1920, top 0, and
        // the next source to 3200.
        auto [origin, added] = placed_sources.try_emplace(source_key, std::make_pair(right, 0));
        if (added) {
          right += static_cast<std::int32_t>(placement.width);
        }
        placement.left = origin->second.first;
        placement.top = origin->second.second;
      }
      return ERROR_SUCCESS;
    }

    /// Fills the modes of a supplied topology from the database; false when it holds none.
    bool take_modes_from_database(const std::vector<target_t> &targets, configuration_t &planned) {
      // The key is computed from the planned topology, so plan_configuration must have filled the
      // plan first.
      const auto key = topology_key(targets, planned);
      auto &views = state();
      auto saved = views.database.find(key);
      std::map<std::string, placement_t> placements;
      if (saved != views.database.end()) {
        placements = saved->second;
      } else if (key == topology_key(targets, current_configuration(targets))) {
        for (const auto &[index, placement] : current_configuration(targets)) {
          placements[target_key(targets[index])] = placement;
        }
      } else {
        return false;
      }
      for (auto &[index, placement] : planned) {
        // at() throws for an absent key, so this relies on equal topology keys meaning the same
        // targets.
        const auto &saved_placement = placements.at(target_key(targets[index]));
        // The saved placement replaces everything except the source, which stays the one the
        // caller asked for.
        const auto source_id = placement.source_id;
        placement = saved_placement;
        placement.source_id = source_id;
      }
      return true;
    }

    /// The GDI name of a source after a change: the name of an output that stays on it, else its numbered name.
    std::u16string name_after_change(const display::world_t &world, const std::vector<target_t> &before, const std::vector<target_t> &after, std::size_t adapter_index, std::uint32_t source_id) {
      // Both lists must hold the same targets in the same order, as they are compared index by
      // index. apply ensures this by copying one from the other.
      for (std::size_t index = 0; index < after.size(); ++index) {
        const auto &was = before[index].output;
        const auto &now = after[index].output;
        if (after[index].adapter_index == adapter_index && now.attached && now.source_id == source_id && was.attached && was.source_id == source_id) {
          return was.device_name;
        }
      }
      return numbered_source_name(world, after, adapter_index, source_id);
    }

    // Turns a checked plan into the new desktop. It edits a copy of the target list and hands it
    // to rebuild, keeping the old list for choosing names. Plan keys are positions in that list,
    // so both must come from the same flatten call.
    void apply(display::world_t &world, const std::vector<target_t> &before, const configuration_t &planned) {
      auto targets = before;
      for (std::size_t index = 0; index < targets.size(); ++index) {
        auto &output = targets[index].output;
        auto found = planned.find(index);
        // A target outside the plan is detached but keeps its last mode, which plan_configuration
        // may read when the target is attached again.
        if (found == planned.end()) {
          output.attached = false;
          continue;
        }
        const auto &placement = found->second;
        output.attached = true;
        output.source_id = placement.source_id;
        output.has_source_mode = true;
        output.mode.width = placement.width;
        output.mode.height = placement.height;
        output.mode.refresh_numerator = placement.refresh.Numerator;
        output.mode.refresh_denominator = placement.refresh.Denominator;
        output.left = placement.left;
        output.top = placement.top;
      }
      // Names need a second pass: they depend on which source each output ends up on, known only
      // once all targets are updated.
      for (auto &target : targets) {
        if (target.output.attached) {
          target.output.device_name = name_after_change(world, before, targets, target.adapter_index, target.output.source_id);
        }
      }
      rebuild(world, targets);
      // Called after rebuild, so that it sees the new outputs.
      display::topology_changed(world);
    }

    // Remembers one set of placements per topology for take_modes_from_database. Entries are
    // stored by target key instead of list position, since positions only have meaning for the
    // list they came from.
    void save_to_database(const std::vector<target_t> &targets, const configuration_t &planned) {
      auto &saved = state().database[topology_key(targets, planned)];
      // Drops the placements saved earlier for this topology, so the new ones replace them instead
      // of mixing.
      saved.clear();
      for (const auto &[index, placement] : planned) {
        saved[target_key(targets[index])] = placement;
      }
    }

    // Carries out one request in stages: check the arguments, plan, fill in saved modes, then save
    // and apply. Each refusal returns before the database or the desktop is touched. The caller
    // holds the world's mutex.
    LONG set_configuration(display::world_t &world, const request_t &request) {
      if ((request.path_count > 0 && !request.paths) || (request.mode_count > 0 && !request.modes)) {
        return ERROR_INVALID_PARAMETER;
      }
      // SDC_USE_DATABASE_CURRENT combines several topology bits, so the masked value must equal it
      // in full. Validating it needs no plan and only requires that no paths or modes come along.
      if ((request.flags & SDC_VALIDATE) && (request.flags & SDC_USE_DATABASE_CURRENT) == SDC_USE_DATABASE_CURRENT) {
        return request.path_count == 0 && request.mode_count == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
      }
      if (!(request.flags & (SDC_TOPOLOGY_SUPPLIED | SDC_USE_SUPPLIED_DISPLAY_CONFIG))) {
        return ERROR_INVALID_PARAMETER;
      }
      const auto targets = flatten(world);
      configuration_t planned;
      // Any non-zero result is a refusal and is returned as it is.
      if (auto refused = plan_configuration(world, targets, request, planned)) {
        return refused;
      }
      if ((request.flags & SDC_TOPOLOGY_SUPPLIED) && !take_modes_from_database(targets, planned)) {
        return ERROR_GEN_FAILURE;
      }
      // Without SDC_APPLY the call ends here: the request was checked in full and nothing changed.
      if (!(request.flags & SDC_APPLY)) {
        return ERROR_SUCCESS;
      }
      auto &views = state();
      // While the count lasts, a valid applying call reports success but neither saves nor changes
      // anything. Refused and validate-only calls do not use it up.
      if (views.ignored_sets > 0) {
        --views.ignored_sets;
        return ERROR_SUCCESS;
      }
      if (request.flags & SDC_SAVE_TO_DATABASE) {
        save_to_database(targets, planned);
      }
      apply(world, targets, planned);
      return ERROR_SUCCESS;
    }

    /// The target a device-information packet names; nullptr when none.
    display::output_t *packet_target(display::world_t &world, std::vector<target_t> &targets, const DISPLAYCONFIG_DEVICE_INFO_HEADER &header) {
      const auto index = find_target(world, targets, header.adapterId, header.id);
      return index ? &targets[*index].output : nullptr;
    }

    // Cuts the text to capacity - 1 units and always terminates it; a capacity of 32 keeps at most
    // 31. The capacity must be at least 1, or the subtraction wraps.
    void copy_text(WCHAR *destination, std::size_t capacity, const std::u16string &text) {
      const auto length = std::min(text.size(), capacity - 1);
      std::copy_n(text.begin(), length, destination);
      destination[length] = 0;
    }

    LONG get_source_name(display::world_t &world, DISPLAYCONFIG_SOURCE_DEVICE_NAME &packet) {
      const auto targets = flatten(world);
      for (std::size_t adapter_index = 0; adapter_index < world.adapters.size(); ++adapter_index) {
        const auto &adapter = world.adapters[adapter_index];
        // Each source below the adapter's source count has a name, whether or not an output is
        // using it.
        if (same_luid(adapter_luid(adapter), packet.header.adapterId) && packet.header.id < source_count(adapter, targets, adapter_index)) {
          copy_text(packet.viewGdiDeviceName, CCHDEVICENAME, source_name(world, targets, adapter_index, packet.header.id));
          return ERROR_SUCCESS;
        }
      }
      return ERROR_INVALID_PARAMETER;
    }

    LONG get_device_info(display::world_t &world, DISPLAYCONFIG_DEVICE_INFO_HEADER *header) {
      // Handled before the target lookup because this packet's id names a source. Here and below,
      // the size must equal the structure's exactly before the header is cast to the larger
      // packet.
      if (header->type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME && header->size == sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME)) {
        return get_source_name(world, *reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME *>(header));
      }
      auto targets = flatten(world);
      const auto *output = packet_target(world, targets, *header);
      if (!output) {
        return ERROR_INVALID_PARAMETER;
      }
      const auto build = state().windows_build;
      if (header->type == DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME && header->size == sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME)) {
        auto &packet = *reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME *>(header);
        // Clears all flag bits at once, including those not set below, so nothing the caller left
        // in the packet remains.
        packet.flags.value = 0;
        packet.flags.friendlyNameFromEdid = output->monitor.friendly_name_from_edid ? 1 : 0;
        packet.flags.edidIdsValid = output->monitor.edid ? 1 : 0;
        packet.outputTechnology = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
        // The friendly name is left empty unless the monitor takes it from its EDID.
        copy_text(packet.monitorFriendlyDeviceName, 64, output->monitor.friendly_name_from_edid ? strings::to_utf16(output->monitor_name) : u"");
        copy_text(packet.monitorDevicePath, 128, output->monitor.device_path);
        return ERROR_SUCCESS;
      }
      if (header->type == DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO && header->size == sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO)) {
        auto &packet = *reinterpret_cast<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO *>(header);
        packet.value = 0;
        packet.advancedColorSupported = output->monitor.hdr_supported ? 1 : 0;
        // HDR left switched on counts only while the monitor also supports it.
        packet.advancedColorEnabled = output->monitor.hdr_supported && output->monitor.hdr_enabled ? 1 : 0;
        packet.bitsPerColorChannel = packet.advancedColorEnabled ? 10 : 8;
        return ERROR_SUCCESS;
      }
      if (header->type == DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO_2 && header->size == sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2)) {
        // The newer query exists from build 26100 on. The target was looked up earlier, so an
        // unknown target gives ERROR_INVALID_PARAMETER on older builds too.
        if (build < 26100) {
          return ERROR_NOT_SUPPORTED;
        }
        auto &packet = *reinterpret_cast<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2 *>(header);
        packet.value = 0;
        packet.highDynamicRangeSupported = output->monitor.hdr_supported ? 1 : 0;
        packet.highDynamicRangeUserEnabled = output->monitor.hdr_supported && output->monitor.hdr_enabled ? 1 : 0;
        // The general advanced-colour fields repeat the HDR ones, so the two never disagree.
        packet.advancedColorSupported = packet.highDynamicRangeSupported;
        packet.advancedColorActive = packet.highDynamicRangeUserEnabled;
        packet.activeColorMode = packet.highDynamicRangeUserEnabled ? DISPLAYCONFIG_ADVANCED_COLOR_MODE_HDR : DISPLAYCONFIG_ADVANCED_COLOR_MODE_SDR;
        return ERROR_SUCCESS;
      }
      return ERROR_INVALID_PARAMETER;
    }

    /// Switches HDR of the packet's target; the output reports the HDR10 colour space while it is on.
    LONG switch_hdr(display::world_t &world, const DISPLAYCONFIG_DEVICE_INFO_HEADER &header, bool enable) {
      auto targets = flatten(world);
      auto *output = packet_target(world, targets, header);
      if (!output || !output->monitor.hdr_supported) {
        return ERROR_INVALID_PARAMETER;
      }
      // Allows a failure for one target, named for example "DisplayConfigSetDeviceInfo(3)". It is
      // asked for only once the target is known to support HDR, and before anything changes.
      if (auto refused = core::take_failure("DisplayConfigSetDeviceInfo(" + std::to_string(header.id) + ")")) {
        return static_cast<LONG>(refused);
      }
      // The monitor's switch and the output's colour description must change together:
      // get_device_info reads the first, while the second holds the output's colour space and
      // depth.
      output->monitor.hdr_enabled = enable;
      output->colour.colour_space = enable ? 12 : 0;
      output->colour.bits_per_colour = enable ? 10 : 8;
      rebuild(world, targets);
      return ERROR_SUCCESS;
    }

    // Both packet kinds end in switch_hdr and differ only in the field that holds the wish. The
    // newer one is refused before build 26100, ahead of any target lookup.
    LONG set_device_info(display::world_t &world, DISPLAYCONFIG_DEVICE_INFO_HEADER *header) {
      if (header->type == DISPLAYCONFIG_DEVICE_INFO_SET_ADVANCED_COLOR_STATE && header->size == sizeof(DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE)) {
        return switch_hdr(world, *header, reinterpret_cast<DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE *>(header)->enableAdvancedColor != 0);
      }
      if (header->type == DISPLAYCONFIG_DEVICE_INFO_SET_HDR_STATE && header->size == sizeof(DISPLAYCONFIG_SET_HDR_STATE)) {
        if (state().windows_build < 26100) {
          return ERROR_NOT_SUPPORTED;
        }
        return switch_hdr(world, *header, reinterpret_cast<DISPLAYCONFIG_SET_HDR_STATE *>(header)->enableHdr != 0);
      }
      return ERROR_INVALID_PARAMETER;
    }
  }  // namespace
}  // namespace winsim::display_config

using namespace winsim::display_config;

// Reports how many entries QueryDisplayConfig would write for the same flags, by building the same
// lists. The counts hold only until the configuration changes. On an error the caller's counts are
// left alone.
extern "C" LONG WINAPI GetDisplayConfigBufferSizes(UINT32 flags, UINT32 *numPathArrayElements, UINT32 *numModeInfoArrayElements) {
  auto &world = winsim::display::world();
  std::lock_guard lock {world.mutex};
  // Counted ahead of every check, so refused calls are included. The mutex taken above also covers
  // this shared state.
  ++state().buffer_size_calls;
  if (auto error = winsim::core::take_failure("GetDisplayConfigBufferSizes")) {
    return static_cast<LONG>(error);
  }
  if (!numPathArrayElements || !numModeInfoArrayElements || !valid_query_flags(flags)) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto lists = build_lists(world, flags & QDC_ALL_PATHS);
  *numPathArrayElements = static_cast<UINT32>(lists.paths.size());
  *numModeInfoArrayElements = static_cast<UINT32>(lists.modes.size());
  return ERROR_SUCCESS;
}

// Writes the paths and modes into the caller's arrays. The counts are capacities on entry and the
// numbers written on success; on an error neither counts nor arrays are touched.
extern "C" LONG WINAPI QueryDisplayConfig(
  UINT32 flags,
  UINT32 *numPathArrayElements,
  DISPLAYCONFIG_PATH_INFO *pathArray,
  UINT32 *numModeInfoArrayElements,
  DISPLAYCONFIG_MODE_INFO *modeInfoArray,
  DISPLAYCONFIG_TOPOLOGY_ID *currentTopologyId
) {
  auto &world = winsim::display::world();
  std::lock_guard lock {world.mutex};
  if (auto error = winsim::core::take_failure("QueryDisplayConfig")) {
    return static_cast<LONG>(error);
  }
  // A topology id goes only with the database query, which valid_query_flags refuses, so a
  // non-null pointer is an error.
  if (!numPathArrayElements || !numModeInfoArrayElements || !valid_query_flags(flags) || currentTopologyId) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto lists = build_lists(world, flags & QDC_ALL_PATHS);
  // The lists are built anew, so a configuration that grew since the sizes were asked for ends
  // here and the caller has to ask again.
  if (lists.paths.size() > *numPathArrayElements || lists.modes.size() > *numModeInfoArrayElements) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // A null array is accepted when there is nothing to copy into it.
  if ((!lists.paths.empty() && !pathArray) || (!lists.modes.empty() && !modeInfoArray)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::copy(lists.paths.begin(), lists.paths.end(), pathArray);
  std::copy(lists.modes.begin(), lists.modes.end(), modeInfoArray);
  *numPathArrayElements = static_cast<UINT32>(lists.paths.size());
  *numModeInfoArrayElements = static_cast<UINT32>(lists.modes.size());
  return ERROR_SUCCESS;
}

// Records each call with its arguments and result, whether it succeeds, is refused or fails by
// arrangement. The arrays are copied because they belong to the caller.
extern "C" LONG WINAPI SetDisplayConfig(
  UINT32 numPathArrayElements,
  DISPLAYCONFIG_PATH_INFO *pathArray,
  UINT32 numModeInfoArrayElements,
  DISPLAYCONFIG_MODE_INFO *modeInfoArray,
  UINT32 flags
) {
  auto &world = winsim::display::world();
  std::lock_guard lock {world.mutex};
  set_call_t call;
  call.flags = flags;
  // A null array is recorded as empty, whatever its count; set_configuration refuses the mismatch.
  if (pathArray) {
    call.paths.assign(pathArray, pathArray + numPathArrayElements);
  }
  if (modeInfoArray) {
    call.modes.assign(modeInfoArray, modeInfoArray + numModeInfoArrayElements);
  }
  // The failure for any call comes first, then the one for these exact flags, such as
  // "SetDisplayConfig(0xA0)" for supplied configuration plus apply. The second is asked for only
  // if the first gave none.
  call.result = static_cast<LONG>(winsim::core::take_failure("SetDisplayConfig"));
  if (call.result == ERROR_SUCCESS) {
    call.result = static_cast<LONG>(winsim::core::take_failure("SetDisplayConfig(" + flags_text(flags) + ")"));
  }
  if (call.result == ERROR_SUCCESS) {
    call.result = set_configuration(world, {pathArray, numPathArrayElements, modeInfoArray, numModeInfoArrayElements, flags});
  }
  // Recorded last, when the result is known.
  state().set_calls.push_back(call);
  return call.result;
}

extern "C" LONG WINAPI DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER *requestPacket) {
  auto &world = winsim::display::world();
  std::lock_guard lock {world.mutex};
  if (!requestPacket) {
    return ERROR_INVALID_PARAMETER;
  }
  // The type is noted before any failure or check, so refused packets are recorded too; a null
  // packet has no type and is not.
  state().device_info_calls.push_back(requestPacket->type);
  if (auto error = winsim::core::take_failure("DisplayConfigGetDeviceInfo")) {
    return static_cast<LONG>(error);
  }
  return get_device_info(world, requestPacket);
}

extern "C" LONG WINAPI DisplayConfigSetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER *setPacket) {
  auto &world = winsim::display::world();
  std::lock_guard lock {world.mutex};
  if (!setPacket) {
    return ERROR_INVALID_PARAMETER;
  }
  // Goes to the same list as the get calls, which therefore shows both kinds in the order they
  // were made.
  state().device_info_calls.push_back(setPacket->type);
  // This failure applies to any packet; switch_hdr asks for a second one that names the target.
  if (auto error = winsim::core::take_failure("DisplayConfigSetDeviceInfo")) {
    return static_cast<LONG>(error);
  }
  return set_device_info(world, setPacket);
}
