/**
 * @file display_library/display_state_types.cpp
 * @brief What counts as a recorded modification.
 */
#include "display_library/display_state_types.h"

namespace display_device {
  bool SingleDisplayConfigState::Modified::hasModifications() const {
    return !original_modes.empty() || !original_hdr_states.empty() || !original_primary_device.empty();
  }
}  // namespace display_device
