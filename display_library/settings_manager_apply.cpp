/**
 * @file display_library/settings_manager_apply.cpp
 * @brief Applying a display configuration: topology, primary display,
 *        display modes and HDR states, each step armed with an undo guard,
 *        and one store once all four have succeeded.
 */
#include "display_library/settings_manager.h"

#include "display_library/detail/scope_guard.h"
#include "display_library/json.h"
#include "display_library/logging.h"

#include <algorithm>

namespace display_device {
  namespace {
    using detail::ScopeGuard;

    // Compares flattened device sets, so grouping does not count: going from [[A],[B]] to [[A]]
    // loses B, while going from [[A,B]] to [[A],[B]] loses nothing.
    bool hasMissingDevices(const ActiveTopology &before, const ActiveTopology &after) {
      const auto devices_after {win_utils::flattenTopology(after)};
      return std::ranges::any_of(win_utils::flattenTopology(before), [&](const std::string &device_id) {
        return !devices_after.contains(device_id);
      });
    }

    bool isDeviceAvailable(const EnumeratedDeviceList &devices, const std::string &device_id) {
      return std::ranges::any_of(devices, [&](const EnumeratedDevice &device) { return device.device_id == device_id; });
    }
  }  // namespace

  // Each step is covered by a guard declared before it runs. An early return destroys the guards
  // in reverse order, so HDR, modes, primary display and topology are undone in that sequence, and
  // the HDR blanking comes last. Keep the declaration order when adding a step.
  ApplyResult SettingsManager::applySettings(const SingleDisplayConfiguration &config) {
    const bool api_available {dd_api_->isApiAccessAvailable()};
    DD_LOG(info) << "Trying to apply display device settings. API is available: " << toJson(api_available, std::nullopt, nullptr);
    // Returns before any guard exists, so nothing is undone or blanked.
    if (!api_available) {
      return ApplyResult::ApiTemporarilyUnavailable;
    }
    DD_LOG(info) << "Using the following configuration:\n" << toJson(config, 2u, nullptr);

    const auto topology_before_changes {dd_api_->getCurrentTopology()};
    // The topology guard returns to this topology on failure, so it has to be valid before
    // anything is changed.
    if (!dd_api_->isTopologyValid(topology_before_changes)) {
      DD_LOG(error) << "Retrieved current topology is invalid:\n" << toJson(topology_before_changes, 2u, nullptr);
      return ApplyResult::DevicePrepFailed;
    }
    DD_LOG(info) << "Active topology before any changes:\n" << toJson(topology_before_changes, 2u, nullptr);

    // Both flags are captured by reference and read when the guards run, so they must be declared
    // before them.
    bool system_settings_touched {false};
    bool release_context {false};
    // Declared first, so it runs after the undo guards. It is not disarmed on success either:
    // blanking follows a successful apply as well as an undone one, provided a step reported
    // touching the system.
    ScopeGuard hdr_blank_guard {[&]() {
      if (system_settings_touched) {
        win_utils::blankHdrStates(*dd_api_, workarounds_.hdr_blank_delay);
      }
    }};
    // The capture state is read now, before prepareTopology can capture, so the guard can tell a
    // context taken by this call from one held since an earlier apply.
    ScopeGuard topology_guard {[&, audio_was_captured = audio_context_api_->isCaptured()]() {
      if (!dd_api_->setTopology(topology_before_changes)) {
        DD_LOG(error) << "Failed to revert back to topology in the topology guard!";
        // release_context is true only when the initial topology was reached with a context from
        // an earlier apply. If going back fails, that context is let go here; if going back
        // succeeds, it stays held for the modified topology.
        if (release_context) {
          audio_context_api_->release();
        }
      }
      // Drops a context captured during this call. It cannot release a second time after the
      // branch above, because release_context requires that the context was already held.
      if (!audio_was_captured && audio_context_api_->isCaptured()) {
        audio_context_api_->release();
      }
    }};

    auto prepared_topology {prepareTopology(config, topology_before_changes, release_context, system_settings_touched)};
    if (!prepared_topology) {
      return ApplyResult::DevicePrepFailed;
    }
    // These are references into prepared_topology, so the steps below fill in the same state that
    // is stored at the end.
    auto &[new_state, device_to_configure, additional_devices] = *prepared_topology;

    // Starts as a no-op and is replaced by the step once there is something to undo. The guard
    // looks at the variable only when it runs, so a step that changes nothing or fails early
    // undoes nothing of its own. The mode and HDR guards work the same way.
    win_utils::GuardFn primary_guard_fn {[]() {}};
    ScopeGuard primary_guard {[&]() { primary_guard_fn(); }};
    if (!applyPrimaryDevice(config, device_to_configure, primary_guard_fn, new_state, system_settings_touched)) {
      return ApplyResult::PrimaryDevicePrepFailed;
    }

    win_utils::GuardFn mode_guard_fn {[]() {}};
    ScopeGuard mode_guard {[&]() { mode_guard_fn(); }};
    if (!applyDisplayModes(config, device_to_configure, additional_devices, mode_guard_fn, new_state, system_settings_touched)) {
      return ApplyResult::DisplayModePrepFailed;
    }

    win_utils::GuardFn hdr_guard_fn {[]() {}};
    ScopeGuard hdr_guard {[&]() { hdr_guard_fn(); }};
    if (!applyHdrStates(config, device_to_configure, additional_devices, hdr_guard_fn, new_state, system_settings_touched)) {
      return ApplyResult::HdrStatePrepFailed;
    }

    // The guards are still armed here, so a failed store takes back all the steps and the system
    // keeps matching the older record.
    if (!persistence_state_->persistState(new_state)) {
      DD_LOG(error) << "Failed to save reverted settings! Undoing everything...";
      return ApplyResult::PersistenceSaveFailed;
    }
    // Waits for the store to succeed, because a failure before this point goes back to a topology
    // that still needs the context.
    if (release_context) {
      audio_context_api_->release();
    }
    hdr_guard.disarm();
    mode_guard.disarm();
    primary_guard.disarm();
    topology_guard.disarm();
    return ApplyResult::Ok;
  }

  // Works out the target topology from the initial state, undoes older modifications if they are
  // in the way, and switches. Everything up to the switch check only reads, so those failures
  // leave the system as it was. The caller's topology guard must already be armed.
  std::optional<SettingsManager::PreparedTopology> SettingsManager::prepareTopology(const SingleDisplayConfiguration &config, const ActiveTopology &topology_before_changes, bool &release_context, bool &system_settings_touched) {
    const auto devices {dd_api_->enumAvailableDevices()};
    if (devices.empty()) {
      DD_LOG(error) << "Failed to enumerate display devices!";
      return std::nullopt;
    }
    DD_LOG(info) << "Currently available devices:\n" << toJson(devices, 2u, nullptr);

    // An empty id is allowed and skips this check; the topology computation below then settles
    // which device to configure.
    if (!config.device_id.empty() && !isDeviceAvailable(devices, config.device_id)) {
      DD_LOG(error) << "Device \"" << config.device_id << "\" is not available in the system!";
      return std::nullopt;
    }

    // This refers to the live cache, not a copy. It is last read before the undo below, so a
    // change of the record during that undo does not matter here.
    const auto &recorded_state {persistence_state_->getState()};
    // A recorded initial state is handed in when there is one, because after an earlier apply the
    // current topology may already be a modified one.
    const auto initial_state {win_utils::computeInitialState(recorded_state ? std::make_optional(recorded_state->initial) : std::nullopt, topology_before_changes, devices)};
    if (!initial_state) {
      return std::nullopt;
    }
    // The modified part starts empty, and each later step carries over the originals it still
    // needs. What a step leaves empty disappears from the record at the next store.
    SingleDisplayConfigState new_state {*initial_state, {}};

    // The stripped copy is used only to compute the new topology; the state to be recorded keeps
    // its own initial part.
    const auto stripped_initial_state {win_utils::stripInitialState(new_state.initial, devices)};
    if (!stripped_initial_state) {
      return std::nullopt;
    }

    auto [new_topology, device_to_configure, additional_devices] = win_utils::computeNewTopologyAndMetadata(config.device_prep, config.device_id, *stripped_initial_state);
    const bool change_is_needed {!dd_api_->isTopologyTheSame(topology_before_changes, new_topology)};
    DD_LOG(info) << "Newly computed display device topology data:\n"
                 << "  - topology: " << toJson(new_topology, std::nullopt, nullptr) << "\n"
                 << "  - change is needed: " << toJson(change_is_needed, std::nullopt, nullptr) << "\n"
                 << "  - additional devices to configure: " << toJson(additional_devices, std::nullopt, nullptr);

    // The later steps change settings of this device within the new topology, so it has to be part
    // of it.
    if (!win_utils::flattenTopology(new_topology).contains(device_to_configure)) {
      DD_LOG(error) << "Device " << toJson(device_to_configure, std::nullopt, nullptr) << " is not active!";
      return std::nullopt;
    }

    // When only a resolution changes on a second apply, the topology is the same and this block is
    // skipped: no undo, no capture and no switch.
    if (change_is_needed) {
      // The recorded originals belong to the recorded topology. They can stay in force if that is
      // the topology being set again, but must be undone before moving to a different one.
      if (recorded_state && !dd_api_->isTopologyTheSame(recorded_state->modified.topology, new_topology)) {
        DD_LOG(warning) << "To apply new display device settings, previous modifications must be undone! Trying to undo them now.";
        if (revertModifiedSettings(topology_before_changes, system_settings_touched, nullptr) != RevertResult::Ok) {
          DD_LOG(error) << "Failed to apply new configuration, because the previous settings could not be reverted!";
          return std::nullopt;
        }
      }

      // Held by an earlier apply: returning to the initial topology releases it once the new state is stored.
      const bool was_captured {audio_context_api_->isCaptured()};
      // Captures only when leaving the initial topology and losing a device. From [[A],[B]] to
      // [[A]] it captures; from [[A]] to [[A],[B]] it does not.
      if (!was_captured && dd_api_->isTopologyTheSame(new_state.initial.topology, topology_before_changes) && hasMissingDevices(topology_before_changes, new_topology)) {
        if (!audio_context_api_->capture()) {
          DD_LOG(error) << "Failed to capture audio context!";
          return std::nullopt;
        }
      }

      // Set before the call so that a failed attempt also leads to blanking.
      system_settings_touched = true;
      if (!dd_api_->setTopology(new_topology)) {
        DD_LOG(error) << "Failed to apply new configuration, because a new topology could not be set!";
        return std::nullopt;
      }
      // Evaluated only after the switch succeeded; the topology guard relies on that when it reads
      // the flag.
      release_context = was_captured && dd_api_->isTopologyTheSame(new_state.initial.topology, new_topology);
    }

    // The following steps take their list of devices from this field, so it must be set before
    // they run.
    new_state.modified.topology = new_topology;
    return PreparedTopology {std::move(new_state), std::move(device_to_configure), std::move(additional_devices)};
  }

  // There are three cases: a requested primary is set, a primary left over from an earlier apply
  // is restored when no longer requested, and with neither the step does nothing. An empty
  // original means that none was recorded.
  bool SettingsManager::applyPrimaryDevice(const SingleDisplayConfiguration &config, const std::string &device_to_configure, win_utils::GuardFn &guard_fn, SingleDisplayConfigState &new_state, bool &system_settings_touched) {
    const auto &recorded_state {persistence_state_->getState()};
    const std::string recorded_original {recorded_state ? recorded_state->modified.original_primary_device : std::string {}};
    const bool requested {config.device_prep == SingleDisplayConfiguration::DevicePreparation::EnsurePrimary};
    if (!requested && recorded_original.empty()) {
      return true;
    }

    const auto current_primary_device {win_utils::getPrimaryDevice(*dd_api_, new_state.modified.topology)};
    if (current_primary_device.empty()) {
      DD_LOG(error) << "Failed to get primary device for the topology! Searched topology:\n" << toJson(new_state.modified.topology, 2u, nullptr);
      return false;
    }

    if (requested) {
      // The first recorded original wins. If A was primary and an earlier apply chose B, a request
      // for C still records A, while the guard below goes back to B, the state just before this
      // call.
      const auto original_to_record {recorded_original.empty() ? current_primary_device : recorded_original};
      if (current_primary_device != device_to_configure) {
        system_settings_touched = true;
        DD_LOG(info) << "Changing primary display to:\n" << toJson(device_to_configure, 2u, nullptr);
        if (!dd_api_->setAsPrimary(device_to_configure)) {
          DD_LOG(error) << "Failed to apply new configuration, because a new primary device could not be set!";
          return false;
        }
        guard_fn = win_utils::primaryGuardFn(*dd_api_, current_primary_device);
      }
      // Recorded even if the device already was primary, so a later apply without this request
      // knows which one to return to.
      new_state.modified.original_primary_device = original_to_record;
      return true;
    }

    // Nothing is written to new_state on this path, so the original is dropped from the record
    // once the apply is stored.
    if (current_primary_device != recorded_original) {
      system_settings_touched = true;
      DD_LOG(info) << "Changing primary display back to:\n" << toJson(recorded_original, 2u, nullptr);
      if (!dd_api_->setAsPrimary(recorded_original)) {
        DD_LOG(error) << "Failed to restore original primary device!";
        return false;
      }
      guard_fn = win_utils::primaryGuardFn(*dd_api_, current_primary_device);
    }
    return true;
  }

  // Follows the same three cases as the primary display, with an empty map meaning that no
  // originals are recorded. A resolution or a refresh rate alone counts as a request.
  bool SettingsManager::applyDisplayModes(const SingleDisplayConfiguration &config, const std::string &device_to_configure, const std::set<std::string> &additional_devices, win_utils::GuardFn &guard_fn, SingleDisplayConfigState &new_state, bool &system_settings_touched) {
    const auto &recorded_state {persistence_state_->getState()};
    const DeviceDisplayModeMap recorded_originals {recorded_state ? recorded_state->modified.original_modes : DeviceDisplayModeMap {}};
    const bool requested {config.resolution || config.refresh_rate};
    if (!requested && recorded_originals.empty()) {
      return true;
    }

    const auto &topology {new_state.modified.topology};
    const auto current_modes {dd_api_->getCurrentDisplayModes(win_utils::flattenTopology(topology))};
    if (current_modes.empty()) {
      DD_LOG(error) << "Failed to get current display modes!";
      return false;
    }

    if (requested) {
      // The target is computed from the originals, not from the current modes, so an earlier
      // request does not linger. If the original was 1920x1080 and an earlier apply set 1280x720,
      // a request for just a refresh rate starts from 1920x1080.
      const auto originals {recorded_originals.empty() ? current_modes : recorded_originals};
      const auto target {win_utils::computeNewDisplayModes(config.resolution, config.refresh_rate, config.device_id.empty(), device_to_configure, additional_devices, originals)};
      if (!setModesTo(target, current_modes, topology, "Changing display modes to:\n", "Failed to apply new configuration, because new display modes could not be set!", guard_fn, system_settings_touched)) {
        return false;
      }
      new_state.modified.original_modes = originals;
      return true;
    }
    return setModesTo(recorded_originals, current_modes, topology, "Changing display modes back to:\n", "Failed to restore original display modes!", guard_fn, system_settings_touched);
  }

  // Shared by setting and restoring modes. The guard function is replaced only if the modes really
  // differ afterwards, and it returns to the modes passed as current, not to the recorded
  // originals.
  bool SettingsManager::setModesTo(const DeviceDisplayModeMap &target, const DeviceDisplayModeMap &current, const ActiveTopology &topology, const char *info_text, const char *error_text, win_utils::GuardFn &guard_fn, bool &system_settings_touched) {
    if (target == current) {
      return true;
    }
    DD_LOG(info) << info_text << toJson(target, 2u, nullptr);
    if (!dd_api_->setDisplayModes(target)) {
      // A failed call may have changed some of the modes, so it counts as touched.
      system_settings_touched = true;
      DD_LOG(error) << error_text;
      return false;
    }
    // The call can succeed and still leave the modes as they were. Reading them back avoids a
    // needless undo and blanking in that case.
    if (dd_api_->getCurrentDisplayModes(win_utils::flattenTopology(topology)) == current) {
      return true;
    }
    system_settings_touched = true;
    guard_fn = win_utils::modeGuardFn(*dd_api_, current);
    return true;
  }

  bool SettingsManager::applyHdrStates(const SingleDisplayConfiguration &config, const std::string &device_to_configure, const std::set<std::string> &additional_devices, win_utils::GuardFn &guard_fn, SingleDisplayConfigState &new_state, bool &system_settings_touched) {
    const auto &recorded_state {persistence_state_->getState()};
    const HdrStateMap recorded_originals {recorded_state ? recorded_state->modified.original_hdr_states : HdrStateMap {}};
    const bool requested {config.hdr_state.has_value()};
    if (!requested && recorded_originals.empty()) {
      return true;
    }

    // Read after the topology and mode steps, so these are the states the guard has to return to,
    // for the devices that are active now.
    const auto current_states {dd_api_->getCurrentHdrStates(win_utils::flattenTopology(new_state.modified.topology))};
    if (current_states.empty()) {
      DD_LOG(error) << "Failed to get current HDR states!";
      return false;
    }

    if (requested) {
      // As with the modes, the oldest originals are both the base of the computation and what gets
      // recorded, so repeated applies do not replace them with modified states.
      const auto originals {recorded_originals.empty() ? current_states : recorded_originals};
      const auto target {win_utils::computeNewHdrStates(config.hdr_state, config.device_id.empty(), device_to_configure, additional_devices, originals)};
      if (target != current_states) {
        system_settings_touched = true;
        DD_LOG(info) << "Changing HDR states to:\n" << toJson(target, 2u, nullptr);
        if (!dd_api_->setHdrStates(target)) {
          DD_LOG(error) << "Failed to apply new configuration, because new HDR states could not be set!";
          return false;
        }
        // Armed only after the call succeeded; a failed call returns with the no-op still in
        // place.
        guard_fn = win_utils::hdrStateGuardFn(*dd_api_, current_states);
      }
      new_state.modified.original_hdr_states = originals;
      return true;
    }

    // No HDR state is requested any more, and the originals are already in effect, so there is
    // nothing to change or undo.
    if (current_states == recorded_originals) {
      return true;
    }
    system_settings_touched = true;
    DD_LOG(info) << "Changing HDR states back to:\n" << toJson(recorded_originals, 2u, nullptr);
    if (!dd_api_->setHdrStates(recorded_originals)) {
      DD_LOG(error) << "Failed to restore original HDR states!";
      return false;
    }
    // Restoring is a change too: if the store fails afterwards, the states that were active before
    // this call come back, in line with the record that remains.
    guard_fn = win_utils::hdrStateGuardFn(*dd_api_, current_states);
    return true;
  }
}  // namespace display_device
