/**
 * @file display_library/settings_manager_general.cpp
 * @brief Construction, the forwarding operations and the persistence reset
 *        of the settings manager.
 */
#include "display_library/settings_manager.h"

#include "display_library/json.h"
#include "display_library/logging.h"

#include <stdexcept>
#include <utility>

namespace display_device {
  // Sets up the manager around its display device, audio context and persisted state, and passes
  // simple queries straight to the display device. The display device and the persisted state are
  // mandatory, so a null one throws std::logic_error, while a null audio context is replaced by a
  // NoopAudioContext. The other methods therefore dereference all three without checking them.
  // Resetting the persistence also ends an audio capture, but only once the record has been
  // cleared.
  SettingsManager::SettingsManager(std::shared_ptr<WinDisplayDeviceInterface> dd_api, std::shared_ptr<AudioContextInterface> audio_context_api, std::unique_ptr<PersistentState> persistent_state, WinWorkarounds workarounds):
      dd_api_ {std::move(dd_api)},
      audio_context_api_ {std::move(audio_context_api)},
      persistence_state_ {std::move(persistent_state)},
      workarounds_ {std::move(workarounds)} {
    if (!dd_api_) {
      throw std::logic_error {"Nullptr provided for WinDisplayDeviceInterface in SettingsManager!"};
    }
    if (!audio_context_api_) {
      audio_context_api_ = std::make_shared<NoopAudioContext>();
    }
    if (!persistence_state_) {
      throw std::logic_error {"Nullptr provided for PersistentState in SettingsManager!"};
    }
    DD_LOG(info) << "Provided workaround settings for SettingsManager:\n" << toJson(workarounds_, 2u, nullptr);
  }

  EnumeratedDeviceList SettingsManager::enumAvailableDevices() const {
    return dd_api_->enumAvailableDevices();
  }

  std::string SettingsManager::getDisplayName(const std::string &device_id) const {
    return dd_api_->getDisplayName(device_id);
  }

  bool SettingsManager::resetPersistence() {
    DD_LOG(info) << "Trying to reset persistent display device settings.";
    // Without a record there is nothing to clear, and the audio context is left as it is.
    if (!persistence_state_->getState()) {
      return true;
    }
    if (!persistence_state_->persistState(std::nullopt)) {
      DD_LOG(error) << "Failed to clear persistence!";
      return false;
    }
    // Reached only after the record was cleared; a failed clear returns earlier and does not
    // release the audio.
    if (audio_context_api_->isCaptured()) {
      audio_context_api_->release();
    }
    return true;
  }
}  // namespace display_device
