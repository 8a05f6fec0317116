/**
 * @file src/display/reset_persistence_standin.cpp
 * @brief Stand-in while the display configuration is not built: it is never
 *        initialised, so there is no persistence to clear.
 */
#include "src/display/display_device.h"

namespace display_device {
  bool reset_persistence() {
    return true;
  }
}  // namespace display_device
