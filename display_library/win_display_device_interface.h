/**
 * @file display_library/win_display_device_interface.h
 * @brief The interface through which the display library reads and changes
 *        the Windows display configuration.
 */
#pragma once

#include "display_library/display_state_types.h"
#include "display_library/types.h"

#include <set>
#include <string>

namespace display_device {
  /**
   * @brief Reads and changes the system's displays. Implementations keep no
   *        state between calls; callers serialise their calls. Failures are
   *        reported as false or an empty result, logged where they happen.
   */
  class WinDisplayDeviceInterface {
  public:
    virtual ~WinDisplayDeviceInterface() = default;

    /** @brief Whether the system accepts a display-configuration request now. */
    [[nodiscard]] virtual bool isApiAccessAvailable() const = 0;

    /** @brief Every available display, active or not; empty when nothing could be read. */
    [[nodiscard]] virtual EnumeratedDeviceList enumAvailableDevices() const = 0;

    /** @brief The system's display name of an active display; empty otherwise. */
    [[nodiscard]] virtual std::string getDisplayName(const std::string &device_id) const = 0;

    /** @brief The active displays grouped by shared desktop area; empty on failure. */
    [[nodiscard]] virtual ActiveTopology getCurrentTopology() const = 0;

    /** @brief At least one group, groups of one or two ids, no id twice. */
    [[nodiscard]] virtual bool isTopologyValid(const ActiveTopology &topology) const = 0;

    /** @brief Equal regardless of the order of groups and of ids in a group. */
    [[nodiscard]] virtual bool isTopologyTheSame(const ActiveTopology &lhs, const ActiveTopology &rhs) const = 0;

    /** @brief Show exactly this topology; on a change that does not take, the previous one is set back. */
    [[nodiscard]] virtual bool setTopology(const ActiveTopology &new_topology) = 0;

    /** @brief Current mode of every given display; empty when any cannot be read. */
    [[nodiscard]] virtual DeviceDisplayModeMap getCurrentDisplayModes(const std::set<std::string> &device_ids) const = 0;

    /** @brief Set the modes (duplicated displays must all be given one); restores on failure. */
    [[nodiscard]] virtual bool setDisplayModes(const DeviceDisplayModeMap &modes) = 0;

    /** @brief Whether the active display's desktop origin is (0, 0). */
    [[nodiscard]] virtual bool isPrimary(const std::string &device_id) const = 0;

    /** @brief Move the desktops so that this display's origin is (0, 0). */
    [[nodiscard]] virtual bool setAsPrimary(const std::string &device_id) = 0;

    /** @brief HDR state of every given display (no value: unsupported); empty on failure. */
    [[nodiscard]] virtual HdrStateMap getCurrentHdrStates(const std::set<std::string> &device_ids) const = 0;

    /** @brief Apply the given states; a failure switches back what this call switched. */
    [[nodiscard]] virtual bool setHdrStates(const HdrStateMap &states) = 0;
  };
}  // namespace display_device
