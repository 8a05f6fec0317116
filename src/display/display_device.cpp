/**
 * @file src/display/display_device.cpp
 * @brief The host's calls into the display configuration. The configuration
 *        is not started by this host yet, so there is no persistence to clear.
 */
#include "src/display/display_device.h"

namespace display_device {
  bool reset_persistence() {
    return true;
  }
}  // namespace display_device
