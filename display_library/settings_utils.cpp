/**
 * @file display_library/settings_utils.cpp
 * @brief Topology, mode and HDR computations for applying and reverting, and
 *        the guards that set one aspect back.
 */
#include "display_library/settings_utils.h"

#include "display_library/json.h"
#include "display_library/logging.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace display_device::win_utils {
  namespace {
    // Works out target topologies, modes and HDR states from a recorded initial state and a
    // request, and builds the functions that undo a change. The compute functions work on values
    // and change no display; the one for the extended topology also asks the display device for
    // its list. An initial state is first taken over or stripped to the available devices, then
    // turned into a new topology with the device to configure and its duplicates, and these feed
    // the mode and HDR computations. The guard functions and the HDR blanking act on the display
    // device itself.
    std::set<std::string> primaryDevicesOf(const EnumeratedDeviceList &devices) {
      std::set<std::string> primary_devices;
      for (const auto &device : devices) {
        if (device.info && device.info->primary) {
          primary_devices.insert(device.device_id);
        }
      }
      return primary_devices;
    }

    // A rate already given as a fraction passes through unchanged; a floating-point rate becomes a
    // fraction with four decimal places.
    Rational toRational(const FloatingPoint &refresh_rate) {
      if (const auto *fraction = std::get_if<Rational>(&refresh_rate)) {
        return *fraction;
      }
      constexpr std::uint32_t denominator {10000};
      // For example, 59.94 becomes 599400/10000. Rounding matters because the product can land
      // just below the whole number, and a plain cast would cut it to 599399. The fraction is not
      // reduced.
      return {static_cast<std::uint32_t>(std::round(std::get<double>(refresh_rate) * denominator)), denominator};
    }

    // Picks the devices for settings that may differ within a duplicated group. When the primary
    // devices are configured as a whole, all of them are updated; when one device was named, its
    // duplicates are left alone.
    std::vector<std::string> devicesToUpdate(bool configuring_primary_devices, const std::string &device_to_configure, const std::set<std::string> &additional_devices) {
      if (configuring_primary_devices) {
        return joinConfigurableDevices(device_to_configure, additional_devices);
      }
      return {device_to_configure};
    }
  }  // namespace

  // Collects the ids of all groups into one sorted set, so {{A, B}, {C}} gives {A, B, C} and the
  // grouping is lost.
  std::set<std::string> flattenTopology(const ActiveTopology &topology) {
    std::set<std::string> device_ids;
    for (const auto &group : topology) {
      device_ids.insert(group.begin(), group.end());
    }
    return device_ids;
  }

  // Returns the other members of the first group that holds the device. In {{A, B}, {C}} the
  // result for A is {B}. It is empty both for C, which has no duplicates, and for a device that is
  // not in the topology.
  std::set<std::string> findDuplicatesInTopology(const std::string &device_id, const ActiveTopology &topology) {
    for (const auto &group : topology) {
      if (std::ranges::find(group, device_id) == group.end()) {
        continue;
      }
      std::set<std::string> duplicates;
      for (const auto &member : group) {
        if (member != device_id) {
          duplicates.insert(member);
        }
      }
      return duplicates;
    }
    return {};
  }

  // Asks in sorted id order and returns the first primary device, so with several duplicated
  // primaries the result does not depend on their order in the topology. An empty string means
  // that none was found.
  std::string getPrimaryDevice(const WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology) {
    for (const auto &device_id : flattenTopology(topology)) {
      if (win_dd.isPrimary(device_id)) {
        return device_id;
      }
    }
    return {};
  }

  // The device to configure comes first, followed by the others in sorted order. Nothing removes
  // repeats, so the set must not contain the device itself; computeNewTopologyAndMetadata keeps to
  // that.
  std::vector<std::string> joinConfigurableDevices(const std::string &device_to_configure, const std::set<std::string> &additional_devices) {
    std::vector<std::string> devices {device_to_configure};
    devices.insert(devices.end(), additional_devices.begin(), additional_devices.end());
    return devices;
  }

  // Gives each device a group of its own, so A and B become {{A}, {B}} and nothing is duplicated.
  // When no devices are enumerated the result is empty, and callers have to check its validity
  // before using it, as revertSettings does.
  ActiveTopology computeFullExtendedTopology(const WinDisplayDeviceInterface &win_dd) {
    const auto devices {win_dd.enumAvailableDevices()};
    if (devices.empty()) {
      DD_LOG(error) << "Failed to enumerate available devices for full extended topology!";
      return {};
    }
    ActiveTopology topology;
    for (const auto &device : devices) {
      topology.push_back({device.device_id});
    }
    return topology;
  }

  std::optional<SingleDisplayConfigState::Initial> computeInitialState(const std::optional<SingleDisplayConfigState::Initial> &prev_state, const ActiveTopology &topology_before_changes, const EnumeratedDeviceList &devices) {
    // A state recorded earlier wins over the current one, since the displays may already have been
    // changed since then and the current topology would no longer be the one to return to.
    if (prev_state) {
      return prev_state;
    }
    auto primary_devices {primaryDevicesOf(devices)};
    // Without a primary device no initial state is made, because computeNewTopologyAndMetadata
    // takes the first element of this set and needs it to exist.
    if (primary_devices.empty()) {
      DD_LOG(error) << "Enumerated device list does not contain primary devices!";
      return std::nullopt;
    }
    return SingleDisplayConfigState::Initial {topology_before_changes, std::move(primary_devices)};
  }

  // Reduces a recorded initial state to the devices that are still available. With topology {{A,
  // B}, {C}}, primary device B and only A and C available, the topology becomes {{A}, {C}}, and
  // the primary devices are taken from the current device list because B is gone. A returned state
  // has at least one group and at least one primary device.
  std::optional<SingleDisplayConfigState::Initial> stripInitialState(const SingleDisplayConfigState::Initial &initial_state, const EnumeratedDeviceList &devices) {
    std::set<std::string> available_ids;
    for (const auto &device : devices) {
      available_ids.insert(device.device_id);
    }
    const auto is_available = [&](const std::string &device_id) { return available_ids.contains(device_id); };

    ActiveTopology stripped_topology;
    for (const auto &group : initial_state.topology) {
      std::vector<std::string> stripped_group;
      std::ranges::copy_if(group, std::back_inserter(stripped_group), is_available);
      // A group whose devices are all gone is dropped, so that no empty group ends up in the
      // topology.
      if (!stripped_group.empty()) {
        stripped_topology.push_back(std::move(stripped_group));
      }
    }
    std::set<std::string> stripped_primary_devices;
    std::ranges::copy_if(initial_state.primary_devices, std::inserter(stripped_primary_devices, stripped_primary_devices.end()), is_available);

    if (stripped_topology.empty()) {
      DD_LOG(error) << "Enumerated device list does not contain ANY of the devices from the initial state!";
      return std::nullopt;
    }
    if (stripped_primary_devices.empty()) {
      // Only an empty set triggers this fallback; if some of the recorded primary devices remain,
      // they are kept and no current ones are added.
      stripped_primary_devices = primaryDevicesOf(devices);
      if (stripped_primary_devices.empty()) {
        DD_LOG(error) << "Enumerated device list does not contain primary devices!";
        return std::nullopt;
      }
    }

    if (stripped_topology != initial_state.topology || stripped_primary_devices != initial_state.primary_devices) {
      DD_LOG(warning) << "Trying to apply configuration without reverting back to initial topology first, however not all devices from that topology are available.\n"
                      << "Will try adapting the initial topology that is used as a base:\n"
                      << "  - topology: " << toJson(initial_state.topology, std::nullopt, nullptr) << " -> " << toJson(stripped_topology, std::nullopt, nullptr) << "\n"
                      << "  - primary devices: " << toJson(initial_state.primary_devices, std::nullopt, nullptr) << " -> " << toJson(stripped_primary_devices, std::nullopt, nullptr);
    }
    return SingleDisplayConfigState::Initial {std::move(stripped_topology), std::move(stripped_primary_devices)};
  }

  // Turns the preparation mode into a topology. Making a device primary does not affect the
  // topology, so EnsurePrimary is handled like EnsureActive here.
  ActiveTopology computeNewTopology(SingleDisplayConfiguration::DevicePreparation device_prep, bool configuring_primary_devices, const std::string &device_to_configure, const std::set<std::string> &additional_devices, const ActiveTopology &initial_topology) {
    using enum SingleDisplayConfiguration::DevicePreparation;
    switch (device_prep) {
      case EnsureActive:
      case EnsurePrimary:
        {
          // An active device leaves the topology as it is, including its duplicates. An inactive
          // one is added as a group of its own: {{A}} with device B becomes {{A}, {B}}.
          if (flattenTopology(initial_topology).contains(device_to_configure)) {
            return initial_topology;
          }
          auto extended {initial_topology};
          extended.push_back({device_to_configure});
          return extended;
        }
      case EnsureOnlyDisplay:
        if (configuring_primary_devices) {
          // All primary devices go into one group, so A with the additional device B gives {{A,
          // B}} and they stay duplicated.
          return {joinConfigurableDevices(device_to_configure, additional_devices)};
        }
        // A named device ends up alone, even if it was duplicated before: {{A, B}} with device A
        // becomes {{A}}.
        return {{device_to_configure}};
      case VerifyOnly:
        break;
    }
    return initial_topology;
  }

  std::tuple<ActiveTopology, std::string, std::set<std::string>> computeNewTopologyAndMetadata(SingleDisplayConfiguration::DevicePreparation device_prep, const std::string &device_id, const SingleDisplayConfigState::Initial &initial_state) {
    // An empty id means that no device was named, and the initial primary devices are configured
    // together.
    const bool configuring_primary_devices {device_id.empty()};
    std::string device_to_configure;
    std::set<std::string> additional_devices;
    if (configuring_primary_devices) {
      // Requires a non-empty set of primary devices. The first becomes the device to configure and
      // the rest become the additional ones, so {A, B} splits into A and {B}.
      device_to_configure = *initial_state.primary_devices.begin();
      additional_devices = {std::next(initial_state.primary_devices.begin()), initial_state.primary_devices.end()};
    } else {
      device_to_configure = device_id;
      additional_devices = findDuplicatesInTopology(device_to_configure, initial_state.topology);
    }

    DD_LOG(info) << "Will compute new display device topology from the following input:\n"
                 << "  - initial topology: " << toJson(initial_state.topology, std::nullopt, nullptr) << "\n"
                 << "  - initial primary devices: " << toJson(initial_state.primary_devices, std::nullopt, nullptr) << "\n"
                 << "  - configuring unspecified device: " << toJson(configuring_primary_devices, std::nullopt, nullptr) << "\n"
                 << "  - device to configure: " << toJson(device_to_configure, std::nullopt, nullptr) << "\n"
                 << "  - additional devices to configure: " << toJson(additional_devices, std::nullopt, nullptr);

    auto new_topology {computeNewTopology(device_prep, configuring_primary_devices, device_to_configure, additional_devices, initial_state.topology)};
    // The duplicates are looked up again because the new topology may have separated them. From
    // {{A, B}, {C}} with device A and EnsureOnlyDisplay, the first lookup gives {B}, but the new
    // topology is {{A}} and the set must now be empty. Otherwise later steps would configure the
    // inactive B.
    additional_devices = findDuplicatesInTopology(device_to_configure, new_topology);
    return {std::move(new_topology), std::move(device_to_configure), std::move(additional_devices)};
  }

  // Starts from the original modes and overwrites only what was requested, so other devices and
  // unset values keep their mode. With A named and duplicated by B, a request for 1920x1080 at 60
  // Hz changes the resolution of both but the refresh rate of A alone.
  DeviceDisplayModeMap computeNewDisplayModes(const std::optional<Resolution> &resolution, const std::optional<FloatingPoint> &refresh_rate, bool configuring_primary_devices, const std::string &device_to_configure, const std::set<std::string> &additional_devices, const DeviceDisplayModeMap &original_modes) {
    auto new_modes {original_modes};
    if (resolution) {
      // Duplicated displays show the same picture, so the resolution goes to the whole group even
      // when just one device was named.
      for (const auto &device_id : joinConfigurableDevices(device_to_configure, additional_devices)) {
        new_modes[device_id].resolution = *resolution;
      }
    }
    if (refresh_rate) {
      const auto rate {toRational(*refresh_rate)};
      for (const auto &device_id : devicesToUpdate(configuring_primary_devices, device_to_configure, additional_devices)) {
        new_modes[device_id].refresh_rate = rate;
      }
    }
    return new_modes;
  }

  HdrStateMap computeNewHdrStates(const std::optional<HdrState> &hdr_state, bool configuring_primary_devices, const std::string &device_to_configure, const std::set<std::string> &additional_devices, const HdrStateMap &original_states) {
    auto new_states {original_states};
    if (!hdr_state) {
      return new_states;
    }
    for (const auto &device_id : devicesToUpdate(configuring_primary_devices, device_to_configure, additional_devices)) {
      // A state without a value stays that way, so HDR is not requested for a display that
      // reported no state. Indexing adds such an entry for a device missing from the original map.
      if (auto &state = new_states[device_id]; state) {
        state = *hdr_state;
      }
    }
    return new_states;
  }

  // Switches HDR off and on again for the displays that have it enabled, blocking the calling
  // thread for the delay in between. Without a delay the workaround is disabled and nothing
  // happens.
  void blankHdrStates(WinDisplayDeviceInterface &win_dd, const std::optional<std::chrono::milliseconds> &delay) {
    if (!delay) {
      return;
    }
    const auto topology {win_dd.getCurrentTopology()};
    if (!win_dd.isTopologyValid(topology)) {
      DD_LOG(error) << "Got an invalid topology while trying to blank HDR states!";
      return;
    }
    const auto current_states {win_dd.getCurrentHdrStates(flattenTopology(topology))};
    if (current_states.empty()) {
      DD_LOG(error) << "Failed to get current HDR states! Topology:\n" << toJson(topology, 2u, nullptr);
      return;
    }

    std::set<std::string> devices_with_hdr;
    HdrStateMap original_states;
    HdrStateMap inverse_states;
    for (const auto &[device_id, state] : current_states) {
      // Displays with HDR disabled or without a state are in neither map, so the workaround does
      // not touch them.
      if (state == HdrState::Enabled) {
        devices_with_hdr.insert(device_id);
        original_states[device_id] = HdrState::Enabled;
        inverse_states[device_id] = HdrState::Disabled;
      }
    }
    if (devices_with_hdr.empty()) {
      return;
    }

    DD_LOG(info) << "Applying HDR state \"blank\" workaround (" << delay->count() << "ms) to devices: " << toJson(devices_with_hdr, std::nullopt, nullptr);
    if (!win_dd.setHdrStates(inverse_states)) {
      DD_LOG(error) << "Failed to apply inverse HDR states during \"blank\"!";
      return;
    }
    // A delay of zero still toggles HDR, only without a pause.
    if (delay->count() > 0) {
      std::this_thread::sleep_for(*delay);
    }
    if (!win_dd.setHdrStates(original_states)) {
      DD_LOG(error) << "Failed to apply original HDR states during \"blank\"!";
    }
  }

  // The returned function holds its own copy of the topology but only a reference to the display
  // device, which must therefore outlive it. A failure is logged and not reported, since a guard
  // that runs on scope exit has no one to return it to. The other guard functions follow the same
  // pattern.
  GuardFn topologyGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology) {
    DD_LOG(debug) << "Got topology in topologyGuardFn:\n" << toJson(topology, 2u, nullptr);
    return [&win_dd, topology]() {
      if (!win_dd.setTopology(topology)) {
        DD_LOG(error) << "failed to revert topology in topologyGuardFn! Used the following topology:\n" << toJson(topology, 2u, nullptr);
      }
    };
  }

  GuardFn modeGuardFn(WinDisplayDeviceInterface &win_dd, const DeviceDisplayModeMap &modes) {
    DD_LOG(debug) << "Got modes in modeGuardFn:\n" << toJson(modes, 2u, nullptr);
    return [&win_dd, modes]() {
      if (!win_dd.setDisplayModes(modes)) {
        DD_LOG(error) << "failed to revert display modes in modeGuardFn! Used the following modes:\n" << toJson(modes, 2u, nullptr);
      }
    };
  }

  // Reads the modes now, not when the guard runs, so it has to be called before the modes are
  // changed.
  GuardFn modeGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology) {
    return modeGuardFn(win_dd, win_dd.getCurrentDisplayModes(flattenTopology(topology)));
  }

  GuardFn primaryGuardFn(WinDisplayDeviceInterface &win_dd, const std::string &device_id) {
    DD_LOG(debug) << "Got primary device in primaryGuardFn:\n" << toJson(device_id, 2u, nullptr);
    return [&win_dd, device_id]() {
      if (!win_dd.setAsPrimary(device_id)) {
        DD_LOG(error) << "failed to revert primary device in primaryGuardFn! Used the following device id:\n" << toJson(device_id, 2u, nullptr);
      }
    };
  }

  // Looks up the primary device at the time of the call, so it must come before the switch that it
  // is meant to undo.
  GuardFn primaryGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology) {
    return primaryGuardFn(win_dd, getPrimaryDevice(win_dd, topology));
  }

  GuardFn hdrStateGuardFn(WinDisplayDeviceInterface &win_dd, const HdrStateMap &states) {
    DD_LOG(debug) << "Got states in hdrStateGuardFn:\n" << toJson(states, 2u, nullptr);
    return [&win_dd, states]() {
      if (!win_dd.setHdrStates(states)) {
        DD_LOG(error) << "failed to revert HDR states in hdrStateGuardFn! Used the following HDR states:\n" << toJson(states, 2u, nullptr);
      }
    };
  }

  // Captures the HDR states of all devices in the topology at once; called after a change, it
  // would only restore the changed states.
  GuardFn hdrStateGuardFn(WinDisplayDeviceInterface &win_dd, const ActiveTopology &topology) {
    return hdrStateGuardFn(win_dd, win_dd.getCurrentHdrStates(flattenTopology(topology)));
  }
}  // namespace display_device::win_utils
