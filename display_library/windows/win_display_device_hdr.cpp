/**
 * @file display_library/windows/win_display_device_hdr.cpp
 * @brief HDR states of displays, with a rollback of a partly applied change.
 */
#include "display_library/logging.h"
#include "display_library/windows/win_api_utils.h"
#include "display_library/windows/win_display_device.h"

#include <map>

namespace display_device {
  namespace {
    // True for an empty map as well, which is why setHdrStates() rejects that case before asking.
    bool holdsNoState(const HdrStateMap &states) {
      for (const auto &[device_id, state] : states) {
        if (state) {
          return false;
        }
      }
      return true;
    }

    /// Puts the displays this call switched back to their earlier states, as far as they can be found and read.
    void rollBack(WinApiLayerInterface &w_api, const PathAndModeData &display_data, const std::map<std::string, HdrState> &earlier_states) {
      // Each display is handled on its own: one that cannot be found or read is logged and
      // skipped, so the others still get restored.
      for (const auto &[device_id, earlier_state] : earlier_states) {
        const auto *path = win_utils::getActivePath(w_api, device_id, display_data.paths);
        if (!path) {
          DD_LOG(error) << "Failed to find device for " << device_id << "!";
          continue;
        }
        const auto current_state = w_api.getHdrState(*path);
        if (!current_state) {
          DD_LOG(error) << "HDR state cannot be changed for " << device_id << "!";
          continue;
        }
        // The state is read again and written only where it differs. The outcome of the write is
        // not reported, since setHdrStates() returns false after a rollback in either case.
        if (*current_state != earlier_state) {
          (void) w_api.setHdrState(*path, earlier_state);
        }
      }
    }
  }  // namespace

  // All or nothing: a single display that cannot be found empties the result, so callers never see
  // a partial map.
  HdrStateMap WinDisplayDevice::getCurrentHdrStates(const std::set<std::string> &device_ids) const {
    if (device_ids.empty()) {
      DD_LOG(error) << "Device id set is empty!";
      return {};
    }
    const auto display_data = m_w_api->queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return {};
    }
    HdrStateMap states;
    for (const auto &device_id : device_ids) {
      const auto *path = win_utils::getActivePath(*m_w_api, device_id, display_data->paths);
      if (!path) {
        DD_LOG(error) << "Failed to find device for " << device_id << "!";
        return {};
      }
      // A display whose HDR state cannot be read keeps an entry without a value. Passed back to
      // setHdrStates(), such an entry means "leave this display alone".
      states[device_id] = m_w_api->getHdrState(*path);
    }
    return states;
  }

  bool WinDisplayDevice::setHdrStates(const HdrStateMap &states) {
    if (states.empty()) {
      DD_LOG(error) << "States map is empty!";
      return false;
    }
    // With nothing requested, the call succeeds without querying Windows, so the listed displays
    // need not even be active.
    if (holdsNoState(states)) {
      return true;
    }
    const auto display_data = m_w_api->queryDisplayConfig(QueryType::Active);
    if (!display_data) {
      return false;
    }

    // Holds only the displays this call really switched. If A is switched and B then fails, it
    // contains A alone, and the rollback touches nothing else.
    std::map<std::string, HdrState> earlier_states;
    for (const auto &[device_id, requested_state] : states) {
      if (!requested_state) {
        continue;
      }
      const auto *path = win_utils::getActivePath(*m_w_api, device_id, display_data->paths);
      if (!path) {
        DD_LOG(error) << "Failed to find device for " << device_id << "!";
        rollBack(*m_w_api, *display_data, earlier_states);
        return false;
      }
      const auto current_state = m_w_api->getHdrState(*path);
      if (!current_state) {
        DD_LOG(error) << "HDR state cannot be changed for " << device_id << "!";
        rollBack(*m_w_api, *display_data, earlier_states);
        return false;
      }
      // Already in the requested state, so there is nothing to write and nothing to undo later.
      if (*current_state == *requested_state) {
        continue;
      }
      if (!m_w_api->setHdrState(*path, *requested_state)) {
        rollBack(*m_w_api, *display_data, earlier_states);
        return false;
      }
      // Recorded only after the change succeeded, so a display whose own change failed is not part
      // of the rollback.
      earlier_states[device_id] = *current_state;
    }
    return true;
  }
}  // namespace display_device
