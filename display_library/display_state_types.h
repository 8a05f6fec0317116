/**
 * @file display_library/display_state_types.h
 * @brief Display modes, topologies and the per-device maps of modes and HDR
 *        states that the library and its backend exchange.
 */
#pragma once

#include "display_library/types.h"

#include <map>
#include <optional>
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
}  // namespace display_device
