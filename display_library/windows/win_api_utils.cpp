/**
 * @file display_library/windows/win_api_utils.cpp
 * @brief Stateless functions over the display path and mode lists.
 */
#include "display_library/windows/win_api_utils.h"

#include "display_library/logging.h"

#include <cmath>
#include <tuple>

namespace display_device::win_utils {
  namespace {
    // Marks an absent 16-bit index or group id. half() writes it and getSourceIndex() reads it
    // back as "none", so both must keep using the same value.
    constexpr UINT32 invalid_half {0xFFFF};

    // Cuts a value to the 16 bits the path fields hold: 2 stays 2, while 0x10002 would also become
    // 2. A present value of 0xFFFF cannot be told from an absent one.
    UINT32 half(const std::optional<UINT32> &value) {
      return value ? (*value & 0xFFFFu) : invalid_half;
    }

    // LUID is a plain Windows struct without an equality operator, so both parts are compared by
    // hand.
    bool sameAdapter(const LUID &lhs, const LUID &rhs) {
      return lhs.LowPart == rhs.LowPart && lhs.HighPart == rhs.HighPart;
    }

    /// Adapters told apart by both parts of the LUID.
    using AdapterKey = std::pair<DWORD, LONG>;

    // A pair has the ordering that std::map needs from its keys, which LUID lacks.
    AdapterKey adapterKey(const LUID &adapter) {
      return {adapter.LowPart, adapter.HighPart};
    }

    // Paths deduces to a const or a mutable vector, and the return type follows it, so one body
    // serves both getActivePath() overloads. The pointer leads into the caller's list and dies
    // with it or when the list reallocates.
    template <class Paths>
    auto findActivePath(const WinApiLayerInterface &layer, const std::string &device_id, Paths &paths) -> decltype(&paths.front()) {
      for (auto &path : paths) {
        // Plain field checks come first, so the layer is not asked about paths that would be
        // rejected anyway.
        if (!isAvailable(path) || !isActive(path)) {
          continue;
        }
        // An active path without a device path, id or display name gives no info here. It is
        // passed over and the search goes on.
        const auto info = getDeviceInfoForValidPath(layer, path, ValidatedPathType::Active);
        if (info && info->device_id == device_id) {
          return &path;
        }
      }
      return nullptr;
    }

    // Const and mutable lists share this body, as in findActivePath(). The checks must run in this
    // order: presence, then range, then entry type, since each one makes the next read valid.
    template <class Modes>
    auto findSourceMode(const std::optional<UINT32> &index, Modes &modes) -> decltype(&modes.front().sourceMode) {
      // Silent, because an absent index is either a path without a source mode or a case
      // getSourceIndex() has already logged.
      if (!index) {
        return nullptr;
      }
      if (*index >= modes.size()) {
        DD_LOG(error) << "Source index " << *index << " is out of range " << modes.size();
        return nullptr;
      }
      auto &mode = modes[*index];
      // The list mixes source modes with other kinds of entry, and their data share a union.
      // Reading sourceMode from another kind would reinterpret unrelated bytes.
      if (mode.infoType != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
        DD_LOG(error) << "Mode at index " << *index << " is not source mode!";
        return nullptr;
      }
      return &mode.sourceMode;
    }

    /// Adds one path of a device to the source data; false (logged) on an inconsistency.
    bool addPathSource(PathSourceDataMap &result, const ValidatedDeviceInfo &info, const DISPLAYCONFIG_PATH_INFO &path, std::size_t index) {
      auto existing = result.find(info.device_id);
      // The first path seen for a device fixes its adapter and decides whether it has an active
      // source. Later paths can only add further source ids.
      if (existing == result.end()) {
        PathSourceData data;
        data.source_id_to_path_index[path.sourceInfo.id] = index;
        data.adapter_id = path.sourceInfo.adapterId;
        if (isActive(path)) {
          data.active_source = path.sourceInfo.id;
        }
        result.emplace(info.device_id, std::move(data));
        return true;
      }
      auto &data = existing->second;
      // Source ids are unique only within one adapter. The map is keyed by the id alone, so paths
      // from two adapters could collide in it.
      if (!sameAdapter(path.sourceInfo.adapterId, data.adapter_id)) {
        DD_LOG(error) << "Device path " << info.device_path << " has different adapters!";
        return false;
      }
      // active_source is taken from the first path only. Accepting an active path here would leave
      // the device recorded as inactive, or as active on a different source.
      if (isActive(path)) {
        DD_LOG(error) << "Device path " << info.device_path << " is active, but not the first entry in the list!";
        return false;
      }
      // A second path with the same source id would silently replace the index stored for the
      // first one.
      if (data.source_id_to_path_index.contains(path.sourceInfo.id)) {
        DD_LOG(error) << "Device path " << info.device_path << " has duplicate source ids!";
        return false;
      }
      data.source_id_to_path_index[path.sourceInfo.id] = index;
      return true;
    }

    /// Whether the device path keeps one id and the id one device path; false (logged) otherwise.
    bool recordDevicePath(std::map<std::string, std::string> &id_by_path, const ValidatedDeviceInfo &info) {
      // The same device path normally turns up several times, once per source it can be joined to,
      // so a repeat with an unchanged id is accepted.
      auto known = id_by_path.find(info.device_path);
      if (known != id_by_path.end()) {
        if (known->second != info.device_id) {
          DD_LOG(error) << "Duplicate display device id found: " << info.device_id << " (device path: " << info.device_path << ")";
          return false;
        }
        return true;
      }
      // The map is keyed by device path, so finding an id already used by another path takes a
      // scan. If path P1 has id X, a new path P2 with id X is refused, because results keyed by id
      // would merge two monitors.
      for (const auto &[other_path, other_id] : id_by_path) {
        if (other_id == info.device_id) {
          DD_LOG(error) << "Device id " << info.device_id << " is shared between 2 different paths: " << other_path << " and " << info.device_path;
          return false;
        }
      }
      id_by_path.emplace(info.device_path, info.device_id);
      return true;
    }
  }  // namespace

  bool isAvailable(const DISPLAYCONFIG_PATH_INFO &path) {
    return path.targetInfo.targetAvailable == TRUE;
  }

  // Tests the one bit, since flags can carry others besides it.
  bool isActive(const DISPLAYCONFIG_PATH_INFO &path) {
    return (path.flags & DISPLAYCONFIG_PATH_ACTIVE) != 0;
  }

  // Uses OR so that the other flags of the path survive.
  void setActive(DISPLAYCONFIG_PATH_INFO &path) {
    path.flags |= DISPLAYCONFIG_PATH_ACTIVE;
  }

  bool isSourceModePrimary(const DISPLAYCONFIG_SOURCE_MODE &mode) {
    return mode.position.x == 0 && mode.position.y == 0;
  }

  // The index shares one 32-bit word with cloneGroupId, and writing through the bit-field leaves
  // the group id alone.
  void setSourceIndex(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &index) {
    path.sourceInfo.sourceModeInfoIdx = half(index);
  }

  // The target index shares its 32-bit word with the desktop index, so clearing both takes a call
  // to each setter.
  void setTargetIndex(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &index) {
    path.targetInfo.targetModeInfoIdx = half(index);
  }

  void setDesktopIndex(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &index) {
    path.targetInfo.desktopModeInfoIdx = half(index);
  }

  void setCloneGroupId(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &id) {
    path.sourceInfo.cloneGroupId = half(id);
  }

  // The type only decides whether the path must also be active; availability is required either
  // way. Device path, device id and display name must all be non-empty, and the first one missing
  // ends the lookup.
  std::optional<ValidatedDeviceInfo> getDeviceInfoForValidPath(const WinApiLayerInterface &layer, const DISPLAYCONFIG_PATH_INFO &path, ValidatedPathType type) {
    if (!isAvailable(path) || (type == ValidatedPathType::Active && !isActive(path))) {
      return std::nullopt;
    }
    auto device_path = layer.getMonitorDevicePath(path);
    if (device_path.empty()) {
      return std::nullopt;
    }
    auto device_id = layer.getDeviceId(path);
    if (device_id.empty()) {
      return std::nullopt;
    }
    // The name is not returned. It only serves as a condition, so a device without one counts as
    // unidentified.
    if (layer.getDisplayName(path).empty()) {
      return std::nullopt;
    }
    return ValidatedDeviceInfo {std::move(device_path), std::move(device_id)};
  }

  DISPLAYCONFIG_PATH_INFO *getActivePath(const WinApiLayerInterface &layer, const std::string &device_id, std::vector<DISPLAYCONFIG_PATH_INFO> &paths) {
    return findActivePath(layer, device_id, paths);
  }

  const DISPLAYCONFIG_PATH_INFO *getActivePath(const WinApiLayerInterface &layer, const std::string &device_id, const std::vector<DISPLAYCONFIG_PATH_INFO> &paths) {
    return findActivePath(layer, device_id, paths);
  }

  std::optional<UINT32> getSourceIndex(const DISPLAYCONFIG_PATH_INFO &path, const std::vector<DISPLAYCONFIG_MODE_INFO> &modes) {
    const UINT32 index = path.sourceInfo.sourceModeInfoIdx;
    // Tested before the range check, so that a path that simply has no source mode does not log an
    // error.
    if (index == invalid_half) {
      return std::nullopt;
    }
    // The bound is exclusive: with 3 modes, indexes 0 to 2 pass and 3 is logged and dropped.
    if (index >= modes.size()) {
      DD_LOG(error) << "Source index " << index << " is out of range " << modes.size();
      return std::nullopt;
    }
    return index;
  }

  DISPLAYCONFIG_SOURCE_MODE *getSourceMode(const std::optional<UINT32> &index, std::vector<DISPLAYCONFIG_MODE_INFO> &modes) {
    return findSourceMode(index, modes);
  }

  const DISPLAYCONFIG_SOURCE_MODE *getSourceMode(const std::optional<UINT32> &index, const std::vector<DISPLAYCONFIG_MODE_INFO> &modes) {
    return findSourceMode(index, modes);
  }

  // Rates are compared in hertz, so different fractions can match: 60000/1001 is about 59.94 and
  // matches 60/1, while 59/1 is a full 1 Hz away and does not. A zero denominator makes the result
  // false even for two identical rates.
  bool fuzzyCompareRefreshRates(const Rational &lhs, const Rational &rhs) {
    if (lhs.denominator == 0 || rhs.denominator == 0) {
      return false;
    }
    const double lhs_hz = static_cast<double>(lhs.numerator) / static_cast<double>(lhs.denominator);
    const double rhs_hz = static_cast<double>(rhs.numerator) / static_cast<double>(rhs.denominator);
    return std::fabs(lhs_hz - rhs_hz) <= 0.9;
  }

  bool fuzzyCompareModes(const DisplayMode &lhs, const DisplayMode &rhs) {
    return lhs.resolution == rhs.resolution && fuzzyCompareRefreshRates(lhs.refresh_rate, rhs.refresh_rate);
  }

  // Inactive paths are read too, since they show which sources a device could be switched to. The
  // stored indexes are positions in the given list, so the result must be used together with that
  // same list.
  PathSourceDataMap collectSourceDataForMatchingPaths(const WinApiLayerInterface &layer, const std::vector<DISPLAYCONFIG_PATH_INFO> &paths) {
    PathSourceDataMap result;
    std::map<std::string, std::string> id_by_path;
    for (std::size_t index = 0; index < paths.size(); ++index) {
      const auto &path = paths[index];
      const auto info = getDeviceInfoForValidPath(layer, path, ValidatedPathType::Any);
      if (!info) {
        // Skipped paths still advance the index, which keeps the stored positions true to the full
        // list.
        continue;
      }
      // One inconsistent path discards everything gathered so far, so callers never work with a
      // partial view.
      if (!recordDevicePath(id_by_path, *info) || !addPathSource(result, *info, path, index)) {
        return {};
      }
      DD_LOG(verbose) << "Device " << info->device_id << " (active: " << isActive(path) << ") at index " << index << " added to the source data list.";
    }
    if (result.empty()) {
      DD_LOG(error) << "Failed to collect path source data or none was available!";
    }
    return result;
  }

  // Devices of one group on the same adapter must share a source, while different groups on that
  // adapter need different ones. With A and B in one group and C in the next, A may take source 0,
  // B must then have a path from source 0, and C has to use another.
  std::vector<DISPLAYCONFIG_PATH_INFO> makePathsForNewTopology(const ActiveTopology &new_topology, const PathSourceDataMap &path_source_data, const std::vector<DISPLAYCONFIG_PATH_INFO> &paths) {
    std::vector<DISPLAYCONFIG_PATH_INFO> new_paths;
    // Lives across all groups, so a source given to one group is not handed to a later one.
    std::map<AdapterKey, std::set<UINT32>> taken_sources;
    UINT32 group_id {0};
    for (const auto &group : new_topology) {
      // Starts afresh for each group. A group spanning two adapters gets one source on each, with
      // the same clone group id.
      std::map<AdapterKey, UINT32> group_source;
      for (const auto &device_id : group) {
        const auto data = path_source_data.find(device_id);
        if (data == path_source_data.end()) {
          DD_LOG(error) << "Device " << device_id << " does not exist in the available path source data!";
          return {};
        }
        const auto adapter = adapterKey(data->second.adapter_id);
        const auto &sources = data->second.source_id_to_path_index;

        std::size_t path_index {0};
        if (const auto chosen = group_source.find(adapter); chosen != group_source.end()) {
          const auto shared = sources.find(chosen->second);
          // The source was fixed by an earlier device of the group, and picking another one here
          // would break the duplication, so the whole topology is refused.
          if (shared == sources.end()) {
            DD_LOG(error) << "Device " << device_id << " does not have a path with a source id " << chosen->second << "!";
            return {};
          }
          path_index = shared->second;
        } else {
          std::optional<std::pair<UINT32, std::size_t>> free_source;
          // Among the free sources, the one whose path comes earliest in the list wins, not the
          // one with the lowest id. With source 0 at path 5 and source 1 at path 2, source 1 is
          // chosen; once that is taken, source 0 is.
          for (const auto &[source_id, index] : sources) {
            if (!taken_sources[adapter].contains(source_id) && (!free_source || index < free_source->second)) {
              free_source = std::make_pair(source_id, index);
            }
          }
          if (!free_source) {
            DD_LOG(error) << "Device " << device_id << " cannot be enabled as the adapter has no more free source ids (GPU limitation)!";
            return {};
          }
          taken_sources[adapter].insert(free_source->first);
          group_source[adapter] = free_source->first;
          path_index = free_source->second;
        }

        // Guards against source data that was collected from a different, longer list.
        if (path_index >= paths.size()) {
          DD_LOG(error) << "Selected path index " << path_index << " is out of range! List size: " << paths.size();
          return {};
        }
        // Works on a copy, so the caller's list keeps its flags and indexes.
        auto path = paths[path_index];
        setCloneGroupId(path, group_id);
        // The copied indexes refer to the mode list of the earlier query. All three are cleared so
        // that the new paths can be used without that list.
        setSourceIndex(path, std::nullopt);
        setDesktopIndex(path, std::nullopt);
        setTargetIndex(path, std::nullopt);
        setActive(path);
        new_paths.push_back(path);
      }
      // Advances once per group, so devices of one group share an id and different groups never
      // do. An empty group adds no path but still uses up a number.
      ++group_id;
    }
    if (new_paths.empty()) {
      DD_LOG(error) << "Failed to make paths for new topology!";
    }
    return new_paths;
  }

  // Collects active displays by comparing source positions. With A and B at (0,0) and C at
  // (1920,0), asking for A gives A and B, and asking for A and C gives all three. Each given
  // device matches itself, so for a non-empty request an empty result means failure.
  std::set<std::string> getDuplicatedDevices(const WinApiLayerInterface &layer, const std::set<std::string> &device_ids) {
    const auto display_data = layer.queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return {};
    }
    std::set<std::string> duplicated;
    for (const auto &device_id : device_ids) {
      if (device_id.empty()) {
        DD_LOG(error) << "Device it is empty!";
        return {};
      }
      const auto *device_path = getActivePath(layer, device_id, display_data->paths);
      if (!device_path) {
        DD_LOG(warning) << "Failed to find device for " << device_id << "!";
        return {};
      }
      const auto *device_mode = getSourceMode(getSourceIndex(*device_path, display_data->modes), display_data->modes);
      if (!device_mode) {
        DD_LOG(error) << "Active device does not have a source mode: " << device_id << "!";
        return {};
      }
      for (const auto &path : display_data->paths) {
        const auto info = getDeviceInfoForValidPath(layer, path, ValidatedPathType::Active);
        // Paths that cannot be identified are ignored, whereas an identified one without a source
        // mode fails the whole call below. Devices already collected need no second look.
        if (!info || duplicated.contains(info->device_id)) {
          continue;
        }
        const auto *mode = getSourceMode(getSourceIndex(path, display_data->modes), display_data->modes);
        if (!mode) {
          DD_LOG(error) << "Active device does not have a source mode: " << info->device_id << "!";
          return {};
        }
        if (mode->position.x == device_mode->position.x && mode->position.y == device_mode->position.y) {
          duplicated.insert(info->device_id);
        }
      }
    }
    return duplicated;
  }
}  // namespace display_device::win_utils
