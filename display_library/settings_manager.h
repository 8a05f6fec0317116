/**
 * @file display_library/settings_manager.h
 * @brief The settings manager: applies a display configuration step by step
 *        with undo guards, records what it changed, and reverts it.
 */
#pragma once

#include "display_library/audio_context_interface.h"
#include "display_library/persistent_state.h"
#include "display_library/settings_manager_interface.h"
#include "display_library/settings_utils.h"
#include "display_library/win_display_device_interface.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace display_device {
  /**
   * @brief Owns the display device, the audio context, the persistent state
   *        and the workaround settings. Has no lock: callers serialise.
   *        Destroying it neither reverts nor clears the record.
   */
  class SettingsManager: public SettingsManagerInterface {
  public:
    /**
     * @throws std::logic_error for a null display device or persistent state.
     *         A null audio context is replaced by a `NoopAudioContext`.
     */
    SettingsManager(std::shared_ptr<WinDisplayDeviceInterface> dd_api, std::shared_ptr<AudioContextInterface> audio_context_api, std::unique_ptr<PersistentState> persistent_state, WinWorkarounds workarounds);

    [[nodiscard]] EnumeratedDeviceList enumAvailableDevices() const override;
    [[nodiscard]] std::string getDisplayName(const std::string &device_id) const override;
    [[nodiscard]] ApplyResult applySettings(const SingleDisplayConfiguration &config) override;
    [[nodiscard]] RevertResult revertSettings() override;
    [[nodiscard]] bool resetPersistence() override;

  private:
    /** @brief The new state (initial part and new topology), the device to configure and its duplicates. */
    using PreparedTopology = std::tuple<SingleDisplayConfigState, std::string, std::set<std::string>>;

    [[nodiscard]] std::optional<PreparedTopology> prepareTopology(const SingleDisplayConfiguration &config, const ActiveTopology &topology_before_changes, bool &release_context, bool &system_settings_touched);
    [[nodiscard]] bool applyPrimaryDevice(const SingleDisplayConfiguration &config, const std::string &device_to_configure, win_utils::GuardFn &guard_fn, SingleDisplayConfigState &new_state, bool &system_settings_touched);
    [[nodiscard]] bool applyDisplayModes(const SingleDisplayConfiguration &config, const std::string &device_to_configure, const std::set<std::string> &additional_devices, win_utils::GuardFn &guard_fn, SingleDisplayConfigState &new_state, bool &system_settings_touched);
    [[nodiscard]] bool applyHdrStates(const SingleDisplayConfiguration &config, const std::string &device_to_configure, const std::set<std::string> &additional_devices, win_utils::GuardFn &guard_fn, SingleDisplayConfigState &new_state, bool &system_settings_touched);
    [[nodiscard]] bool setModesTo(const DeviceDisplayModeMap &target, const DeviceDisplayModeMap &current, const ActiveTopology &topology, const char *info_text, const char *error_text, win_utils::GuardFn &guard_fn, bool &system_settings_touched);
    [[nodiscard]] RevertResult revertModifiedSettings(const ActiveTopology &current_topology, bool &system_settings_touched, bool *switched_topology);

    std::shared_ptr<WinDisplayDeviceInterface> dd_api_;
    std::shared_ptr<AudioContextInterface> audio_context_api_;
    std::unique_ptr<PersistentState> persistence_state_;
    WinWorkarounds workarounds_;
  };
}  // namespace display_device
