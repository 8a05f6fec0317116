/**
 * @file display_library/persistent_state.h
 * @brief The recorded display state: loaded once, cached, and written
 *        through the storage before the cache follows.
 */
#pragma once

#include "display_library/display_state_types.h"
#include "display_library/settings_persistence.h"

#include <memory>
#include <optional>

namespace display_device {
  /**
   * @brief The one record the library keeps. The cache never runs ahead of
   *        the storage: after a failed `persistState` it still holds the
   *        previously recorded state.
   */
  class PersistentState {
  public:
    /**
     * @brief Load and parse the stored record. A null storage keeps nothing.
     * @throws std::runtime_error when the record cannot be loaded or parsed
     *         and `throw_on_load_error` is set; otherwise that is logged and
     *         no state is recorded.
     */
    PersistentState(std::shared_ptr<SettingsPersistenceInterface> settings_persistence_api, bool throw_on_load_error);

    /** @brief Record the state (or, empty, clear the record); false leaves the cache as it was. */
    [[nodiscard]] bool persistState(const std::optional<SingleDisplayConfigState> &state);

    /** @brief The recorded state; empty when nothing is recorded. */
    [[nodiscard]] const std::optional<SingleDisplayConfigState> &getState() const;

  private:
    std::shared_ptr<SettingsPersistenceInterface> settings_persistence_api_;
    std::optional<SingleDisplayConfigState> cached_state_;
  };
}  // namespace display_device
