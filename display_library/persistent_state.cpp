/**
 * @file display_library/persistent_state.cpp
 * @brief Loading, caching and writing through the recorded display state.
 */
#include "display_library/persistent_state.h"

#include "display_library/json.h"
#include "display_library/logging.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace display_device {
  // Loading has three outcomes: no value means the storage failed, an empty buffer means nothing
  // is recorded, and other content is parsed as JSON.
  PersistentState::PersistentState(std::shared_ptr<SettingsPersistenceInterface> settings_persistence_api, bool throw_on_load_error):
      settings_persistence_api_ {std::move(settings_persistence_api)} {
    if (!settings_persistence_api_) {
      settings_persistence_api_ = std::make_shared<NoopSettingsPersistence>();
    }

    std::string error_message;
    if (const auto persistent_settings {settings_persistence_api_->load()}; !persistent_settings) {
      error_message = "Failed to load persistent settings!";
    } else if (!persistent_settings->empty()) {
      const std::string text {persistent_settings->begin(), persistent_settings->end()};
      // fromJson fills an existing object, so the optional must hold one before the call.
      cached_state_ = SingleDisplayConfigState {};
      if (std::string parse_error; !fromJson(text, *cached_state_, &parse_error)) {
        error_message = "Failed to parse persistent settings! Error:\n" + parse_error;
      }
    }

    if (!error_message.empty()) {
      if (throw_on_load_error) {
        throw std::runtime_error {error_message};
      }
      DD_LOG(error) << error_message;
      // After a parse failure the cache still holds the default state created above; without the
      // reset it would pass for a recorded one.
      cached_state_.reset();
    }
  }

  bool PersistentState::persistState(const std::optional<SingleDisplayConfigState> &state) {
    // Two empty states also compare equal, so clearing when nothing is cached does not reach the
    // storage.
    if (cached_state_ == state) {
      return true;
    }

    if (!state) {
      if (!settings_persistence_api_->clear()) {
        return false;
      }
      cached_state_.reset();
      return true;
    }

    bool success {false};
    const auto json_string {toJson(*state, 2, &success)};
    // On failure the string holds the failure text instead of JSON, so it must not be stored.
    if (!success) {
      DD_LOG(error) << "Failed to serialize new persistent state! Error:\n" << json_string;
      return false;
    }
    if (!settings_persistence_api_->store({json_string.begin(), json_string.end()})) {
      return false;
    }
    cached_state_ = state;
    return true;
  }

  const std::optional<SingleDisplayConfigState> &PersistentState::getState() const {
    // This refers to the live cache: a later successful persistState changes what the caller sees
    // through it.
    return cached_state_;
  }
}  // namespace display_device
