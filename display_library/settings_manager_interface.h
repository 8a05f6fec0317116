/**
 * @file display_library/settings_manager_interface.h
 * @brief What the host sees of the settings manager, and its result codes.
 */
#pragma once

#include "display_library/types.h"

#include <string>

namespace display_device {
  /** @brief Outcome of applying a display configuration. */
  enum class ApplyResult : int {
    Ok,  ///< applied and recorded
    ApiTemporarilyUnavailable,  ///< nothing touched; retry later
    DevicePrepFailed,  ///< the topology was invalid or could not be prepared
    PrimaryDevicePrepFailed,
    DisplayModePrepFailed,
    HdrStatePrepFailed,
    PersistenceSaveFailed  ///< applied, but not recorded; everything was undone
  };

  /** @brief Outcome of reverting the recorded display configuration. */
  enum class RevertResult : int {
    Ok,  ///< nothing recorded, or everything undone and the record cleared
    ApiTemporarilyUnavailable,  ///< nothing touched; retry later
    TopologyIsInvalid,
    SwitchingTopologyFailed,
    RevertingPrimaryDeviceFailed,
    RevertingDisplayModesFailed,
    RevertingHdrStatesFailed,
    PersistenceSaveFailed  ///< the record could not be updated; this attempt's changes were undone
  };

  /** @brief Changes the displays for a session and puts them back. Callers serialise all calls. */
  class SettingsManagerInterface {
  public:
    virtual ~SettingsManagerInterface() = default;

    /** @brief Every available display, as the display device reports them. */
    [[nodiscard]] virtual EnumeratedDeviceList enumAvailableDevices() const = 0;

    /** @brief The system's name of an active display; empty otherwise. */
    [[nodiscard]] virtual std::string getDisplayName(const std::string &device_id) const = 0;

    /** @brief Bring the displays into the requested state and record how to undo it. */
    [[nodiscard]] virtual ApplyResult applySettings(const SingleDisplayConfiguration &config) = 0;

    /** @brief Undo everything recorded and forget the record. */
    [[nodiscard]] virtual RevertResult revertSettings() = 0;

    /** @brief Forget the record without touching the displays. */
    [[nodiscard]] virtual bool resetPersistence() = 0;
  };
}  // namespace display_device
