/**
 * @file display_library/windows/win_display_device_topology.cpp
 * @brief Reading, validating, comparing and applying display topologies.
 */
#include "display_library/logging.h"
#include "display_library/windows/win_api_utils.h"
#include "display_library/windows/win_display_device.h"

#include <algorithm>
#include <set>

namespace display_device {
  namespace {
    // SDC_TOPOLOGY_SUPPLIED makes Windows look up the modes it has stored for the given set of
    // paths, which is why this attempt passes no modes. The path order may differ from the stored
    // one.
    constexpr UINT32 topology_from_database_flags {SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE};
    // Fallback for a set of paths the database can't supply. SDC_ALLOW_CHANGES lets Windows adjust
    // the modes it picks, and saving the result lets a later database lookup find it.
    constexpr UINT32 create_topology_flags {SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_ALLOW_CHANGES | SDC_VIRTUAL_MODE_AWARE};
    // Without SDC_ALLOW_CHANGES, Windows must take the recorded paths and modes as given or fail.
    constexpr UINT32 restore_flags {SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE};

    // Works on a copy, so the caller's order survives. Groups are sorted before the outer list
    // because the outer sort compares their contents: {{B, A}, {C}} and {{C}, {A, B}} both become
    // {{A, B}, {C}}.
    ActiveTopology sortedTopology(ActiveTopology topology) {
      for (auto &group : topology) {
        std::sort(group.begin(), group.end());
      }
      std::sort(topology.begin(), topology.end());
      return topology;
    }

    /// Applies the paths of the new topology; false (logged) when Windows refused it.
    bool applyTopologyPaths(WinApiLayerInterface &w_api, const std::vector<DISPLAYCONFIG_PATH_INFO> &paths) {
      LONG result = w_api.setDisplayConfig(paths, {}, topology_from_database_flags);
      // Only this error leads to the second attempt; any other failure is final.
      if (result == ERROR_GEN_FAILURE) {
        DD_LOG(warning) << w_api.getErrorString(result) << " failed to change topology using the topology from Windows DB! Asking Windows to create the topology.";
        result = w_api.setDisplayConfig(paths, {}, create_topology_flags);
        if (result != ERROR_SUCCESS) {
          DD_LOG(error) << w_api.getErrorString(result) << " failed to create new topology configuration!";
          return false;
        }
        return true;
      }
      if (result != ERROR_SUCCESS) {
        DD_LOG(error) << w_api.getErrorString(result) << " failed to change topology configuration!";
        return false;
      }
      return true;
    }
  }  // namespace

  // Groups active devices by the desktop position of their source, since duplicated displays share
  // one. With A at (0,0), B at (1920,0) and C at (0,0), the result is {{A, C}, {B}}. An empty
  // result means that the query failed, a source mode was missing or no usable path was found.
  ActiveTopology WinDisplayDevice::getCurrentTopology() const {
    const auto display_data = m_w_api->queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return {};
    }
    ActiveTopology topology;
    // Runs parallel to `topology`: entry i is the position of group i, so both must grow together.
    std::vector<POINTL> group_positions;
    for (const auto &path : display_data->paths) {
      const auto info = win_utils::getDeviceInfoForValidPath(*m_w_api, path, win_utils::ValidatedPathType::Active);
      if (!info) {
        continue;
      }
      const auto *source_mode = win_utils::getSourceMode(win_utils::getSourceIndex(path, display_data->modes), display_data->modes);
      // Gives up entirely instead of returning a partial topology that a caller could mistake for
      // the real one.
      if (!source_mode) {
        DD_LOG(error) << "Active device does not have a source mode: " << info->device_id << "!";
        return {};
      }
      const auto group = std::find_if(group_positions.begin(), group_positions.end(), [&](const POINTL &position) {
        return position.x == source_mode->position.x && position.y == source_mode->position.y;
      });
      if (group != group_positions.end()) {
        topology[static_cast<std::size_t>(group - group_positions.begin())].push_back(info->device_id);
        continue;
      }
      group_positions.push_back(source_mode->position);
      topology.push_back({info->device_id});
    }
    return topology;
  }

  bool WinDisplayDevice::isTopologyValid(const ActiveTopology &topology) const {
    if (topology.empty()) {
      DD_LOG(warning) << "Topology input is empty!";
      return false;
    }
    std::set<std::string> seen_ids;
    for (const auto &group : topology) {
      if (group.empty() || group.size() > 2) {
        DD_LOG(warning) << "Topology group is invalid!";
        return false;
      }
      for (const auto &device_id : group) {
        // The set spans all groups, so an id repeated in another group is rejected too.
        if (!seen_ids.insert(device_id).second) {
          DD_LOG(warning) << "Duplicate device ids found in topology!";
          return false;
        }
      }
    }
    return true;
  }

  bool WinDisplayDevice::isTopologyTheSame(const ActiveTopology &lhs, const ActiveTopology &rhs) const {
    return sortedTopology(lhs) == sortedTopology(rhs);
  }

  // Returns true only if the requested topology is already active or is confirmed by reading it
  // back after the change.
  bool WinDisplayDevice::setTopology(const ActiveTopology &new_topology) {
    if (!isTopologyValid(new_topology)) {
      DD_LOG(error) << "Topology input is invalid!";
      return false;
    }
    const auto current_topology = getCurrentTopology();
    if (!isTopologyValid(current_topology)) {
      DD_LOG(error) << "Failed to get current topology!";
      return false;
    }
    if (isTopologyTheSame(current_topology, new_topology)) {
      DD_LOG(debug) << "Same topology provided.";
      return true;
    }

    // Taken before anything changes, because it serves both as the source of candidate paths,
    // inactive ones included, and as the snapshot for the rollback below.
    const auto original_data = m_w_api->queryDisplayConfig(QueryType::All);
    if (!original_data) {
      return false;
    }
    const auto source_data = win_utils::collectSourceDataForMatchingPaths(*m_w_api, original_data->paths);
    if (source_data.empty()) {
      return false;
    }
    const auto paths = win_utils::makePathsForNewTopology(new_topology, source_data, original_data->paths);
    if (paths.empty()) {
      return false;
    }
    if (!applyTopologyPaths(*m_w_api, paths)) {
      return false;
    }

    // A success code from Windows doesn't prove that the displays changed, so the active topology
    // is read again and compared, ignoring order.
    const auto updated_topology = getCurrentTopology();
    if (!isTopologyValid(updated_topology)) {
      DD_LOG(error) << "Failed to get updated topology!";
    } else if (!isTopologyTheSame(new_topology, updated_topology)) {
      DD_LOG(error) << "Failed to change topology due to Windows bug or because the display is in deep sleep!";
    } else {
      return true;
    }

    // Reached only when the change was accepted but couldn't be confirmed. The caller gets false
    // even if this rollback succeeds.
    const LONG result = m_w_api->setDisplayConfig(original_data->paths, original_data->modes, restore_flags);
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << m_w_api->getErrorString(result) << " failed to restore the previous display configuration!";
    }
    return false;
  }
}  // namespace display_device
