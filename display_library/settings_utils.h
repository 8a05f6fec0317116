/**
 * @file display_library/settings_utils.h
 * @brief What the settings manager computes to decide what to apply, and the
 *        guards that set one aspect of the displays back.
 *
 * Sets of device ids are ordered byte-wise; where one device must be picked
 * out of several, the smallest id wins.
 */
#pragma once

#include "display_library/display_state_types.h"
#include "display_library/types.h"
#include "display_library/win_display_device_interface.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace display_device::win_utils {
  /** @brief Restores one recorded aspect of the displays each time it is called. */
  using GuardFn = std::function<void()>;

  /** @brief Every device id of the topology. */
  std::set<std::string> flattenTopology(const ActiveTopology &topology);

  /** @brief The other ids of the first group holding the device. */
  std::set<std::string> findDuplicatesInTopology(const std::string &device_id, const ActiveTopology &topology);

  /** @brief The smallest id the backend reports as primary; empty when none is. */
  std::string getPrimaryDevice(const WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology);

  /** @brief The device, then the set in its order. */
  std::vector<std::string> joinConfigurableDevices(const std::string &device_to_configure, const std::set<std::string> &additional_devices);

  /** @brief Every available device alone in its group; empty (logged) when none can be enumerated. */
  ActiveTopology computeFullExtendedTopology(const WinDisplayDeviceInterface &win_dd);

  /** @brief The previous initial state when there is one, else the current topology and primary devices. */
  std::optional<SingleDisplayConfigState::Initial> computeInitialState(const std::optional<SingleDisplayConfigState::Initial> &prev_state, const ActiveTopology &topology_before_changes, const EnumeratedDeviceList &devices);

  /** @brief The initial state without the devices that are gone; no value when nothing usable is left. */
  std::optional<SingleDisplayConfigState::Initial> stripInitialState(const SingleDisplayConfigState::Initial &initial_state, const EnumeratedDeviceList &devices);

  /** @brief The topology a device preparation asks for. */
  ActiveTopology computeNewTopology(SingleDisplayConfiguration::DevicePreparation device_prep, bool configuring_primary_devices, const std::string &device_to_configure, const std::set<std::string> &additional_devices, const ActiveTopology &initial_topology);

  /** @brief The new topology, the device to configure and its duplicates in the new topology. */
  std::tuple<ActiveTopology, std::string, std::set<std::string>> computeNewTopologyAndMetadata(SingleDisplayConfiguration::DevicePreparation device_prep, const std::string &device_id, const SingleDisplayConfigState::Initial &initial_state);

  /** @brief The original modes with the requested resolution and refresh rate set. */
  DeviceDisplayModeMap computeNewDisplayModes(const std::optional<Resolution> &resolution, const std::optional<FloatingPoint> &refresh_rate, bool configuring_primary_devices, const std::string &device_to_configure, const std::set<std::string> &additional_devices, const DeviceDisplayModeMap &original_modes);

  /** @brief The original states with the requested state set where HDR is supported. */
  HdrStateMap computeNewHdrStates(const std::optional<HdrState> &hdr_state, bool configuring_primary_devices, const std::string &device_to_configure, const std::set<std::string> &additional_devices, const HdrStateMap &original_states);

  /** @brief Turn HDR off and on again, the delay apart, on every display that has it on. */
  void blankHdrStates(WinDisplayDeviceInterface &win_dd, const std::optional<std::chrono::milliseconds> &delay);

  GuardFn topologyGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology);
  GuardFn modeGuardFn(WinDisplayDeviceInterface &win_dd, const DeviceDisplayModeMap &modes);
  GuardFn modeGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology);
  GuardFn primaryGuardFn(WinDisplayDeviceInterface &win_dd, const std::string &device_id);
  GuardFn primaryGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology);
  GuardFn hdrStateGuardFn(WinDisplayDeviceInterface &win_dd, const HdrStateMap &states);
  GuardFn hdrStateGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology);
}  // namespace display_device::win_utils
