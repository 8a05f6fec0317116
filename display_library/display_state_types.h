/**
 * @file display_library/display_state_types.h
 * @brief Display modes, topologies and the per-device maps of modes and HDR
 *        states that the library and its backend exchange.
 */
#pragma once

#include "display_library/types.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace display_device {
  /** @brief One display mode; equality is exact (60/1 and 120/2 differ). */
  struct DisplayMode {
    Resolution resolution;
    Rational refresh_rate;

    friend bool operator==(const DisplayMode &, const DisplayMode &) = default;
  };

  /** @brief Groups of device ids; the devices of one group duplicate one desktop area. */
  using ActiveTopology = std::vector<std::vector<std::string>>;

  /** @brief Display mode per device id, in id order. */
  using DeviceDisplayModeMap = std::map<std::string, DisplayMode>;

  /** @brief HDR state per device id, in id order; no value: none reported. */
  using HdrStateMap = std::map<std::string, std::optional<HdrState>>;

  /**
   * @brief What the library must remember to undo its changes: the displays
   *        before its first change, and what it changed on top of the
   *        topology it switched to. Persisted as "display_device.state".
   */
  struct SingleDisplayConfigState {
    /** @brief The situation before the first change. */
    struct Initial {
      ActiveTopology topology;
      std::set<std::string> primary_devices;

      friend bool operator==(const Initial &, const Initial &) = default;
    };

    /** @brief What was changed, and the values from before the change. */
    struct Modified {
      ActiveTopology topology;  ///< the topology in which the changes below were made
      DeviceDisplayModeMap original_modes;
      HdrStateMap original_hdr_states;
      std::string original_primary_device;  ///< empty: the primary display was not changed

      /** @brief Whether any mode, HDR state or primary display is recorded; the topology does not count. */
      [[nodiscard]] bool hasModifications() const;

      friend bool operator==(const Modified &, const Modified &) = default;
    };

    Initial initial;
    Modified modified;

    friend bool operator==(const SingleDisplayConfigState &, const SingleDisplayConfigState &) = default;
  };

  /** @brief Settings of the Windows-specific workarounds. */
  struct WinWorkarounds {
    std::optional<std::chrono::milliseconds> hdr_blank_delay;  ///< no value: the HDR blank workaround is off

    friend bool operator==(const WinWorkarounds &, const WinWorkarounds &) = default;
  };
}  // namespace display_device
