/**
 * @file display_library/windows/win_display_device_modes.cpp
 * @brief Display modes and the primary display.
 */
#include "display_library/logging.h"
#include "display_library/windows/win_api_utils.h"
#include "display_library/windows/win_display_device.h"

#include <set>

namespace display_device {
  namespace {
    // Without SDC_ALLOW_CHANGES, Windows must take the supplied configuration as it is or fail.
    // SDC_VIRTUAL_MODE_AWARE goes with the 16-bit index halves that the path setters write.
    constexpr UINT32 strict_flags {SDC_APPLY | SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE};
    // Lets Windows adjust the supplied modes where it cannot use them exactly, so success alone
    // does not prove that the requested modes are running.
    constexpr UINT32 tolerant_flags {strict_flags | SDC_ALLOW_CHANGES};

    std::set<std::string> keysOf(const DeviceDisplayModeMap &modes) {
      std::set<std::string> device_ids;
      for (const auto &[device_id, mode] : modes) {
        device_ids.insert(device_id);
      }
      return device_ids;
    }

    /// Every requested display is present in what was read back and runs its mode (within 0.9 Hz).
    bool modesAreApplied(const DeviceDisplayModeMap &requested, const DeviceDisplayModeMap &current) {
      // An empty map is how getCurrentDisplayModes() reports failure, so it must not pass as a
      // match.
      if (current.empty()) {
        return false;
      }
      for (const auto &[device_id, mode] : requested) {
        const auto found = current.find(device_id);
        if (found == current.end() || !win_utils::fuzzyCompareModes(mode, found->second)) {
          return false;
        }
      }
      return true;
    }

    // A display at 60000/1001 with 60/1 requested matches in tolerant mode and is left alone, but
    // differs in strict mode and gets rewritten.
    bool refreshRatesMatch(const Rational &current, const Rational &requested, bool strict) {
      return strict ? current == requested : win_utils::fuzzyCompareRefreshRates(current, requested);
    }
  }  // namespace

  // Edits a freshly queried copy and sends it in one call at the end, so returning early for a
  // missing display leaves Windows untouched.
  bool trySetDisplayModes(WinApiLayerInterface &w_api, const DeviceDisplayModeMap &modes, bool strict) {
    auto display_data = w_api.queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return false;
    }
    bool changed {false};
    for (const auto &[device_id, requested] : modes) {
      // Points into display_data, so the edits below land in the lists that are sent. Those lists
      // must not be resized while it is in use.
      auto *path = win_utils::getActivePath(w_api, device_id, display_data->paths);
      if (!path) {
        DD_LOG(error) << "Failed to find device for " << device_id << "!";
        return false;
      }
      auto *source_mode = win_utils::getSourceMode(win_utils::getSourceIndex(*path, display_data->modes), display_data->modes);
      if (!source_mode) {
        DD_LOG(error) << "Active device does not have a source mode: " << device_id << "!";
        return false;
      }
      const Rational current_rate {path->targetInfo.refreshRate.Numerator, path->targetInfo.refreshRate.Denominator};
      const bool same_resolution = source_mode->width == requested.resolution.width && source_mode->height == requested.resolution.height;
      const bool same_rate = refreshRatesMatch(current_rate, requested.refresh_rate, strict);
      if (same_resolution && same_rate) {
        continue;
      }
      // The resolution lives in the source mode and the rate in the path, and each is written only
      // if it differs. A rate within tolerance thus keeps its exact current fraction when only the
      // resolution changes.
      if (!same_resolution) {
        source_mode->width = requested.resolution.width;
        source_mode->height = requested.resolution.height;
      }
      if (!same_rate) {
        path->targetInfo.refreshRate = {requested.refresh_rate.numerator, requested.refresh_rate.denominator};
      }
      // The old target and desktop entries describe the previous signal and image. Detaching them
      // leaves Windows to work out matching ones; the source index stays, since it leads to the
      // resolution just written.
      win_utils::setTargetIndex(*path, std::nullopt);
      win_utils::setDesktopIndex(*path, std::nullopt);
      changed = true;
    }

    // Counts as success without a call to Windows, because every display already matches.
    if (!changed) {
      DD_LOG(debug) << "No changes were made to display modes as they are equal.";
      return true;
    }
    const LONG result = w_api.setDisplayConfig(display_data->paths, display_data->modes, strict ? strict_flags : tolerant_flags);
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << w_api.getErrorString(result) << " failed to set display mode!";
      return false;
    }
    return true;
  }

  // One display that cannot be read empties the whole result, so for a non-empty request an empty
  // map means failure.
  DeviceDisplayModeMap WinDisplayDevice::getCurrentDisplayModes(const std::set<std::string> &device_ids) const {
    if (device_ids.empty()) {
      DD_LOG(error) << "Device id set is empty!";
      return {};
    }
    const auto display_data = m_w_api->queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return {};
    }
    DeviceDisplayModeMap current_modes;
    for (const auto &device_id : device_ids) {
      if (device_id.empty()) {
        DD_LOG(error) << "Device id is empty!";
        return {};
      }
      const auto *path = win_utils::getActivePath(*m_w_api, device_id, display_data->paths);
      if (!path) {
        DD_LOG(error) << "Failed to find device for " << device_id << "!";
        return {};
      }
      const auto *source_mode = win_utils::getSourceMode(win_utils::getSourceIndex(*path, display_data->modes), display_data->modes);
      if (!source_mode) {
        DD_LOG(error) << "Active device does not have a source mode: " << device_id << "!";
        return {};
      }
      // The rate is passed on as the raw fraction. If its denominator is zero, the tolerant
      // comparison never accepts it as a match.
      current_modes[device_id] = DisplayMode {
        {source_mode->width, source_mode->height},
        {path->targetInfo.refreshRate.Numerator, path->targetInfo.refreshRate.Denominator},
      };
    }
    return current_modes;
  }

  // Tries the tolerant change first, reads the modes back, and repeats strictly if they differ. If
  // that does not give the requested modes either, the earlier configuration is put back and the
  // call fails.
  bool WinDisplayDevice::setDisplayModes(const DeviceDisplayModeMap &modes) {
    if (modes.empty()) {
      DD_LOG(error) << "Modes map is empty!";
      return false;
    }
    const auto device_ids = keysOf(modes);
    const auto duplicated_ids = win_utils::getDuplicatedDevices(*m_w_api, device_ids);
    // The requested set is not empty here and each device counts as its own duplicate, so an empty
    // result can only mean failure.
    if (duplicated_ids.empty()) {
      DD_LOG(error) << "Failed to get all duplicated devices!";
      return false;
    }
    // Comparing sizes is enough, because the result always includes the requested ids. If A and B
    // duplicate each other and only A has a mode, 2 differs from 1 and the request is refused.
    if (duplicated_ids.size() != device_ids.size()) {
      DD_LOG(error) << "Not all modes for duplicate displays were provided!";
      return false;
    }

    // Must be taken before the first change, as it is what the restore below sends back.
    const auto original_data = m_w_api->queryDisplayConfig(QueryType::All);
    if (!original_data) {
      return false;
    }
    // Nothing is restored here: either no request was sent or Windows reported it as failed.
    if (!trySetDisplayModes(*m_w_api, modes, false)) {
      return false;
    }
    auto current_modes = getCurrentDisplayModes(device_ids);
    // If the modes cannot be read back, the strict attempt is skipped and the restore runs at
    // once.
    if (!current_modes.empty()) {
      if (modesAreApplied(modes, current_modes)) {
        return true;
      }
      DD_LOG(info) << "Failed to change display modes using Windows recommended modes, trying to set modes more strictly!";
      // The strict attempt queries again, so it starts from whatever the tolerant one left. Its
      // result is read back only if Windows accepted it.
      if (trySetDisplayModes(*m_w_api, modes, true) && modesAreApplied(modes, getCurrentDisplayModes(device_ids))) {
        return true;
      }
    }

    // Reached once a change was accepted but not confirmed. The call returns false even when the
    // restore works, since the requested modes are not in place.
    const LONG result = m_w_api->setDisplayConfig(original_data->paths, original_data->modes, strict_flags);
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << m_w_api->getErrorString(result) << " failed to restore the previous display configuration!";
    }
    DD_LOG(error) << "Failed to set display mode(-s) completely!";
    return false;
  }

  bool WinDisplayDevice::isPrimary(const std::string &device_id) const {
    if (device_id.empty()) {
      DD_LOG(error) << "Device id is empty!";
      return false;
    }
    const auto display_data = m_w_api->queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return false;
    }
    const auto *path = win_utils::getActivePath(*m_w_api, device_id, display_data->paths);
    if (!path) {
      DD_LOG(error) << "Failed to find active device for " << device_id << "!";
      return false;
    }
    const auto *source_mode = win_utils::getSourceMode(win_utils::getSourceIndex(*path, display_data->modes), display_data->modes);
    if (!source_mode) {
      DD_LOG(error) << "Active device does not have a source mode: " << device_id << "!";
      return false;
    }
    // Duplicated displays share a position, so several devices can be primary at the same time.
    return win_utils::isSourceModePrimary(*source_mode);
  }

  // The primary display is the one at the desktop origin, so the whole desktop is moved until this
  // device sits there. With A at (0,0) and B at (1920,0), making B primary puts B at (0,0) and A
  // at (-1920,0), which keeps their arrangement.
  bool WinDisplayDevice::setAsPrimary(const std::string &device_id) {
    if (device_id.empty()) {
      DD_LOG(error) << "Device id is empty!";
      return false;
    }
    auto display_data = m_w_api->queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return false;
    }
    const auto *path = win_utils::getActivePath(*m_w_api, device_id, display_data->paths);
    if (!path) {
      DD_LOG(error) << "Failed to find device for " << device_id << "!";
      return false;
    }
    const auto *source_mode = win_utils::getSourceMode(win_utils::getSourceIndex(*path, display_data->modes), display_data->modes);
    if (!source_mode) {
      DD_LOG(error) << "Active device does not have a source mode: " << device_id << "!";
      return false;
    }
    if (win_utils::isSourceModePrimary(*source_mode)) {
      DD_LOG(debug) << "Device " << device_id << " is already a primary device.";
      return true;
    }

    // Has to be a copy: the loop also moves this device's own mode, after which
    // source_mode->position would read (0,0) and the remaining displays would stay where they are.
    const POINTL origin = source_mode->position;
    std::set<UINT32> shifted_indexes;
    for (const auto &other_path : display_data->paths) {
      const auto other_id = m_w_api->getDeviceId(other_path);
      const auto index = win_utils::getSourceIndex(other_path, display_data->modes);
      auto *other_mode = win_utils::getSourceMode(index, display_data->modes);
      // Nothing has been sent yet, so giving up here discards only the local edits.
      if (!index || !other_mode) {
        DD_LOG(error) << "Active device does not have a source mode: " << other_id << "!";
        return false;
      }
      // Duplicated displays can point to one mode entry, which must be moved once only.
      // Subtracting 1920 twice would take an entry at 1920 to -1920 instead of 0.
      if (shifted_indexes.contains(*index)) {
        DD_LOG(debug) << "Device " << other_id << " shares the same mode index as a previous device. Device is duplicated. Skipping.";
        continue;
      }
      other_mode->position.x -= origin.x;
      other_mode->position.y -= origin.y;
      shifted_indexes.insert(*index);
    }

    // Only positions differ from the queried configuration. The strict flags keep Windows from
    // adjusting them to fit.
    const LONG result = m_w_api->setDisplayConfig(display_data->paths, display_data->modes, strict_flags);
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << m_w_api->getErrorString(result) << " failed to set primary mode for " << device_id << "!";
      return false;
    }
    return true;
  }
}  // namespace display_device
