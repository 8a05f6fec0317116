/**
 * @file display_library/windows/win_api_utils.h
 * @brief Stateless functions over the display path and mode lists: path
 *        state, devices behind paths, source modes, mode comparison, the
 *        per-device view of all paths, paths for a new topology and the
 *        displays that duplicate others.
 */
#pragma once

#include "display_library/display_state_types.h"
#include "display_library/windows/win_api_layer_interface.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace display_device::win_utils {
  /** @brief What a path must be for its device to be identified. */
  enum class ValidatedPathType {
    Active,  ///< available and active
    Any  ///< available, active or not
  };

  /** @brief The monitor device path and device id behind a path. */
  struct ValidatedDeviceInfo {
    std::string device_path;
    std::string device_id;
  };

  /** @brief What the queried path list offers one device. */
  struct PathSourceData {
    std::map<UINT32, std::size_t> source_id_to_path_index;  ///< source id -> index of the path joining it to the device
    LUID adapter_id {};  ///< the adapter of all of the device's paths
    std::optional<UINT32> active_source;  ///< present when the device's first path is active
  };

  /** @brief Per device id (byte-wise order). */
  using PathSourceDataMap = std::map<std::string, PathSourceData>;

  /** @brief `targetAvailable` is exactly TRUE. */
  bool isAvailable(const DISPLAYCONFIG_PATH_INFO &path);
  bool isActive(const DISPLAYCONFIG_PATH_INFO &path);
  void setActive(DISPLAYCONFIG_PATH_INFO &path);
  /** @brief The source mode sits at the desktop origin. */
  bool isSourceModePrimary(const DISPLAYCONFIG_SOURCE_MODE &mode);

  /** @brief Set a 16-bit mode-index half (0xffff when absent); the other half stays. */
  void setSourceIndex(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &index);
  void setTargetIndex(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &index);
  void setDesktopIndex(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &index);
  void setCloneGroupId(DISPLAYCONFIG_PATH_INFO &path, const std::optional<UINT32> &id);

  /** @brief The device behind a usable path; none, silently, for a path that cannot be identified. */
  std::optional<ValidatedDeviceInfo> getDeviceInfoForValidPath(const WinApiLayerInterface &layer, const DISPLAYCONFIG_PATH_INFO &path, ValidatedPathType type);

  /** @brief The first active path of the device, a reference into the list; nullptr when none. */
  DISPLAYCONFIG_PATH_INFO *getActivePath(const WinApiLayerInterface &layer, const std::string &device_id, std::vector<DISPLAYCONFIG_PATH_INFO> &paths);
  const DISPLAYCONFIG_PATH_INFO *getActivePath(const WinApiLayerInterface &layer, const std::string &device_id, const std::vector<DISPLAYCONFIG_PATH_INFO> &paths);

  /** @brief The path's source mode index; none when invalid (logged when out of range). */
  std::optional<UINT32> getSourceIndex(const DISPLAYCONFIG_PATH_INFO &path, const std::vector<DISPLAYCONFIG_MODE_INFO> &modes);

  /** @brief The source mode at the index, a reference into the list; nullptr when absent, out of range or not a source mode. */
  DISPLAYCONFIG_SOURCE_MODE *getSourceMode(const std::optional<UINT32> &index, std::vector<DISPLAYCONFIG_MODE_INFO> &modes);
  const DISPLAYCONFIG_SOURCE_MODE *getSourceMode(const std::optional<UINT32> &index, const std::vector<DISPLAYCONFIG_MODE_INFO> &modes);

  /** @brief Both denominators non-zero and the rates within 0.9 Hz. */
  bool fuzzyCompareRefreshRates(const Rational &lhs, const Rational &rhs);
  /** @brief Equal resolutions and refresh rates equal within 0.9 Hz. */
  bool fuzzyCompareModes(const DisplayMode &lhs, const DisplayMode &rhs);

  /** @brief Per device, the sources its paths offer, from a list of all paths; empty on any inconsistency. */
  PathSourceDataMap collectSourceDataForMatchingPaths(const WinApiLayerInterface &layer, const std::vector<DISPLAYCONFIG_PATH_INFO> &paths);

  /** @brief One active path per device of the topology, with fresh clone groups and no modes; empty on failure. */
  std::vector<DISPLAYCONFIG_PATH_INFO> makePathsForNewTopology(const ActiveTopology &new_topology, const PathSourceDataMap &path_source_data, const std::vector<DISPLAYCONFIG_PATH_INFO> &paths);

  /** @brief The active displays sharing a desktop position with any of the given ones (those included); empty on failure. */
  std::set<std::string> getDuplicatedDevices(const WinApiLayerInterface &layer, const std::set<std::string> &device_ids);
}  // namespace display_device::win_utils
