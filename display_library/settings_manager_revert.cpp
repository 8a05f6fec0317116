/**
 * @file display_library/settings_manager_revert.cpp
 * @brief Reverting the recorded display configuration in two stored halves:
 *        first the modifications within the modified topology, then the
 *        switch back to the initial topology and the clearing of the record.
 */
#include "display_library/settings_manager.h"

#include "display_library/detail/scope_guard.h"
#include "display_library/json.h"
#include "display_library/logging.h"

namespace display_device {
  namespace {
    using detail::ScopeGuard;
  }  // namespace

  // Puts the displays back in two halves, each ending with its own write of the record.
  // revertSettings notes the topology it starts from, lets revertModifiedSettings undo HDR states,
  // modes and primary device within the modified topology, then switches to the initial topology
  // and clears the record. If the second half fails, the result of the first is already stored, so
  // a later call can go on from there. Scope guards handle the early returns, and a flag shared by
  // both methods records whether the system was touched, which decides whether HDR is blanked at
  // the end.
  RevertResult SettingsManager::revertSettings() {
    const auto &recorded_state {persistence_state_->getState()};
    if (!recorded_state) {
      return RevertResult::Ok;
    }

    const bool api_available {dd_api_->isApiAccessAvailable()};
    DD_LOG(info) << "Trying to revert applied display device settings. API is available: " << toJson(api_available, std::nullopt, nullptr);
    if (!api_available) {
      return RevertResult::ApiTemporarilyUnavailable;
    }

    const auto current_topology {dd_api_->getCurrentTopology()};
    if (!dd_api_->isTopologyValid(current_topology)) {
      DD_LOG(error) << "Retrieved current topology is invalid:\n" << toJson(current_topology, 2u, nullptr);
      return RevertResult::TopologyIsInvalid;
    }

    bool system_settings_touched {false};
    bool switched_topology {false};
    // Declared before topology_guard so that it is destroyed after it, because that guard may
    // still set the flag. It is not disarmed on success, since a completed revert can also have
    // changed the displays.
    ScopeGuard hdr_blank_guard {[&]() {
      if (system_settings_touched) {
        win_utils::blankHdrStates(*dd_api_, workarounds_.hdr_blank_delay);
      }
    }};
    // On an early return this aims for a topology with every available display in a group of its
    // own, not for the one the call began with. The starting topology is only the fallback for
    // when the computed one is not valid.
    ScopeGuard topology_guard {[&]() {
      auto topology {win_utils::computeFullExtendedTopology(*dd_api_)};
      if (!dd_api_->isTopologyValid(topology)) {
        topology = current_topology;
      }
      if (!dd_api_->isTopologyTheSame(current_topology, topology)) {
        system_settings_touched = true;
        if (!dd_api_->setTopology(topology)) {
          DD_LOG(error) << "failed to revert topology in revertSettings topology guard! Used the following topology:\n" << toJson(topology, 2u, nullptr);
        }
      }
    }};

    if (const auto result {revertModifiedSettings(current_topology, system_settings_touched, &switched_topology)}; result != RevertResult::Ok) {
      return result;
    }

    const auto initial_topology {recorded_state->initial.topology};
    if (!dd_api_->isTopologyValid(initial_topology)) {
      DD_LOG(error) << "Trying to revert to an invalid initial topology:\n" << toJson(initial_topology, 2u, nullptr);
      return RevertResult::TopologyIsInvalid;
    }

    const bool is_same_topology {dd_api_->isTopologyTheSame(current_topology, initial_topology)};
    // The starting topology can equal the initial one and a switch still be needed. Starting in A
    // with initial A and modified B, the first half has moved the displays to B, so
    // switched_topology is true and A must be set again. The touched flag was already raised by
    // that first switch.
    if (!is_same_topology || switched_topology) {
      if (!is_same_topology) {
        system_settings_touched = true;
      }
      if (!dd_api_->setTopology(initial_topology)) {
        DD_LOG(error) << "Failed to change topology to:\n" << toJson(initial_topology, 2u, nullptr);
        return RevertResult::SwitchingTopologyFailed;
      }
    }

    // topology_guard is still armed here, so a failed write runs it on the way out.
    if (!persistence_state_->persistState(std::nullopt)) {
      DD_LOG(error) << "Failed to save reverted settings! Undoing initial topology changes...";
      return RevertResult::PersistenceSaveFailed;
    }
    // The audio is released only when the whole revert has succeeded and the record is gone; after
    // any earlier return it is not released here.
    if (audio_context_api_->isCaptured()) {
      audio_context_api_->release();
    }
    topology_guard.disarm();
    return RevertResult::Ok;
  }

  // Undoes the recorded changes in the order HDR states, display modes, primary device, skipping
  // an aspect whose recorded original is empty or already in place. With no recorded modifications
  // it returns Ok and touches nothing. switched_topology may be null, and it is written only once
  // the modified topology is in effect, so earlier returns leave the caller's value alone.
  RevertResult SettingsManager::revertModifiedSettings(const ActiveTopology &current_topology, bool &system_settings_touched, bool *switched_topology) {
    const auto &recorded_state {persistence_state_->getState()};
    if (!recorded_state || !recorded_state->modified.hasModifications()) {
      return RevertResult::Ok;
    }
    const auto modified {recorded_state->modified};
    if (!dd_api_->isTopologyValid(modified.topology)) {
      DD_LOG(error) << "Trying to revert modified settings using invalid topology:\n" << toJson(modified.topology, 2u, nullptr);
      return RevertResult::TopologyIsInvalid;
    }

    const bool is_same_topology {dd_api_->isTopologyTheSame(current_topology, modified.topology)};
    // Set before the switch is attempted, so a failed attempt counts as touched too.
    system_settings_touched = !is_same_topology;
    if (!is_same_topology && !dd_api_->setTopology(modified.topology)) {
      DD_LOG(error) << "Failed to change topology to:\n" << toJson(modified.topology, 2u, nullptr);
      return RevertResult::SwitchingTopologyFailed;
    }
    if (switched_topology) {
      *switched_topology = !is_same_topology;
    }

    // Each guard calls a function that does nothing until its step has changed the system and put
    // a real undo in its place. The guards are destroyed in reverse order of declaration, so the
    // primary device is set back first, then the modes, then the HDR states, the opposite of the
    // order in which they were changed.
    win_utils::GuardFn hdr_guard_fn {[]() {}};
    ScopeGuard hdr_guard {[&]() { hdr_guard_fn(); }};
    win_utils::GuardFn mode_guard_fn {[]() {}};
    ScopeGuard mode_guard {[&]() { mode_guard_fn(); }};
    win_utils::GuardFn primary_guard_fn {[]() {}};
    ScopeGuard primary_guard {[&]() { primary_guard_fn(); }};

    const auto device_ids {win_utils::flattenTopology(modified.topology)};
    if (!modified.original_hdr_states.empty()) {
      const auto current_states {dd_api_->getCurrentHdrStates(device_ids)};
      if (current_states != modified.original_hdr_states) {
        system_settings_touched = true;
        DD_LOG(info) << "Trying to change back the HDR states to:\n" << toJson(modified.original_hdr_states, 2u, nullptr);
        if (!dd_api_->setHdrStates(modified.original_hdr_states)) {
          return RevertResult::RevertingHdrStatesFailed;
        }
        hdr_guard_fn = win_utils::hdrStateGuardFn(*dd_api_, current_states);
      }
    }

    if (!modified.original_modes.empty()) {
      const auto current_modes {dd_api_->getCurrentDisplayModes(device_ids)};
      if (current_modes != modified.original_modes) {
        DD_LOG(info) << "Trying to change back the display modes to:\n" << toJson(modified.original_modes, 2u, nullptr);
        if (!dd_api_->setDisplayModes(modified.original_modes)) {
          system_settings_touched = true;
          return RevertResult::RevertingDisplayModesFailed;
        }
        // A successful call does not prove that the modes changed, so they are read again. Only a
        // real difference marks the system as touched and arms the undo.
        if (dd_api_->getCurrentDisplayModes(device_ids) != current_modes) {
          system_settings_touched = true;
          mode_guard_fn = win_utils::modeGuardFn(*dd_api_, current_modes);
        }
      }
    }

    if (!modified.original_primary_device.empty()) {
      const auto current_primary_device {win_utils::getPrimaryDevice(*dd_api_, modified.topology)};
      if (current_primary_device != modified.original_primary_device) {
        system_settings_touched = true;
        DD_LOG(info) << "Trying to change back the original primary device to: " << toJson(modified.original_primary_device, std::nullopt, nullptr);
        if (!dd_api_->setAsPrimary(modified.original_primary_device)) {
          return RevertResult::RevertingPrimaryDeviceFailed;
        }
        primary_guard_fn = win_utils::primaryGuardFn(*dd_api_, current_primary_device);
      }
    }

    // Only the modified half is emptied. The initial half must stay in the record, because
    // revertSettings reads the initial topology from it next and a retry needs it as well.
    auto cleared_state {*recorded_state};
    cleared_state.modified = {modified.topology, {}, {}, {}};
    if (!persistence_state_->persistState(cleared_state)) {
      DD_LOG(error) << "Failed to save reverted settings! Undoing changes to modified topology...";
      return RevertResult::PersistenceSaveFailed;
    }
    // Disarmed only after the record is stored; until then a failed write must still undo the
    // three steps, so that displays and record keep matching.
    primary_guard.disarm();
    mode_guard.disarm();
    hdr_guard.disarm();
    return RevertResult::Ok;
  }
}  // namespace display_device
