/**
 * @file display_library/windows/win_display_device_general.cpp
 * @brief Construction, API availability, enumeration and display names.
 */
#include "display_library/logging.h"
#include "display_library/windows/win_api_utils.h"
#include "display_library/windows/win_display_device.h"

#include <stdexcept>

namespace display_device {
  namespace {
    // SDC_VALIDATE makes Windows test the request without applying it, so the availability check
    // leaves the displays unchanged.
    constexpr UINT32 validate_current_database_flags {SDC_VALIDATE | SDC_USE_DATABASE_CURRENT};

    // The span only borrows the bytes, so the vector must outlive every use of it.
    std::span<const std::byte> asBytes(const std::vector<std::byte> &bytes) {
      return {bytes.data(), bytes.size()};
    }

    // A zero denominator is reported as 0/1, which keeps the result a valid fraction that reads as
    // 0 Hz.
    FloatingPoint refreshRateOf(const DISPLAYCONFIG_PATH_INFO &path) {
      const auto &rate = path.targetInfo.refreshRate;
      if (rate.Denominator == 0) {
        return Rational {0, 1};
      }
      return Rational {rate.Numerator, rate.Denominator};
    }

    // The display name must belong to the same path as the source mode, since the scale is looked
    // up with both. An unknown scale becomes 0/1.
    EnumeratedDevice::Info deviceInfo(const WinApiLayerInterface &w_api, const DISPLAYCONFIG_PATH_INFO &path, const DISPLAYCONFIG_SOURCE_MODE &source_mode, const std::string &display_name) {
      const auto scale = w_api.getDisplayScale(display_name, source_mode);
      EnumeratedDevice::Info info;
      info.resolution = {source_mode.width, source_mode.height};
      info.resolution_scale = scale ? *scale : Rational {0, 1};
      info.refresh_rate = refreshRateOf(path);
      info.primary = win_utils::isSourceModePrimary(source_mode);
      info.origin_point = {source_mode.position.x, source_mode.position.y};
      info.hdr_state = w_api.getHdrState(path);
      return info;
    }

    EnumeratedDevice enumerateDevice(const WinApiLayerInterface &w_api, const PathAndModeData &display_data, const std::string &device_id, const win_utils::PathSourceData &source_data) {
      // An active device is described through its active source. Otherwise the lowest source id is
      // used, as the map is ordered; it has at least one entry, because collecting a device always
      // stores its first path. With sources 0 at path 4 and 1 at path 7, active source 1 selects
      // path 7, and no active source selects path 4.
      const UINT32 source_id = source_data.active_source ? *source_data.active_source : source_data.source_id_to_path_index.begin()->first;
      const auto &path = display_data.paths.at(source_data.source_id_to_path_index.at(source_id));

      EnumeratedDevice device;
      device.device_id = device_id;
      device.friendly_name = w_api.getFriendlyName(path);
      const DISPLAYCONFIG_SOURCE_MODE *source_mode {nullptr};
      const bool active = win_utils::isActive(path);
      // An inactive device keeps an empty display name and no info, but still gets its friendly
      // name and EDID.
      if (active) {
        source_mode = win_utils::getSourceMode(win_utils::getSourceIndex(path, display_data.modes), display_data.modes);
        device.display_name = w_api.getDisplayName(path);
      }
      // A temporary returned by getEdid() lives until the end of this full expression, so the
      // borrowed span stays valid while it is parsed.
      device.edid = EdidData::parse(asBytes(w_api.getEdid(path)));
      if (active && !source_mode) {
        DD_LOG(warning) << "Device " << device_id << " is missing source mode!";
      }
      if (source_mode) {
        device.info = deviceInfo(w_api, path, *source_mode, device.display_name);
      }
      return device;
    }
  }  // namespace

  WinDisplayDevice::WinDisplayDevice(std::shared_ptr<WinApiLayerInterface> w_api):
      m_w_api {std::move(w_api)} {
    // Checks the member, because the parameter has already been moved from.
    if (!m_w_api) {
      throw std::logic_error {"Nullptr provided for WinApiLayerInterface in WinDisplayDevice!"};
    }
  }

  // Both lists are empty because the request refers to the configuration Windows has stored, not
  // to one supplied here.
  bool WinDisplayDevice::isApiAccessAvailable() const {
    const LONG result = m_w_api->setDisplayConfig({}, {}, validate_current_database_flags);
    DD_LOG(debug) << "WinDisplayDevice::isApiAccessAvailable result: " << m_w_api->getErrorString(result);
    return result == ERROR_SUCCESS;
  }

  EnumeratedDeviceList WinDisplayDevice::enumAvailableDevices() const {
    const auto display_data = m_w_api->queryDisplayConfig(QueryType::All);
    if (!display_data) {
      return {};
    }
    // An inconsistency among the paths empties this map and therefore the whole device list.
    // Otherwise the devices come out sorted by id.
    const auto source_data = win_utils::collectSourceDataForMatchingPaths(*m_w_api, display_data->paths);
    EnumeratedDeviceList devices;
    for (const auto &[device_id, data] : source_data) {
      devices.push_back(enumerateDevice(*m_w_api, *display_data, device_id, data));
    }
    return devices;
  }

  std::string WinDisplayDevice::getDisplayName(const std::string &device_id) const {
    if (device_id.empty()) {
      return {};
    }
    const auto display_data = m_w_api->queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return {};
    }
    const auto *path = win_utils::getActivePath(*m_w_api, device_id, display_data->paths);
    // The query covers active paths only, so a connected but inactive device ends here as well.
    if (!path) {
      DD_LOG(debug) << "Failed to find device for " << device_id << "!";
      return {};
    }
    auto display_name = m_w_api->getDisplayName(*path);
    // getActivePath() accepted the path only with a non-empty name, so this branch is reached only
    // if the second lookup answers differently.
    if (display_name.empty()) {
      DD_LOG(error) << "Device " << device_id << " has no display name assigned.";
    }
    return display_name;
  }
}  // namespace display_device
