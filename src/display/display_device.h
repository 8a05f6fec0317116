/**
 * @file src/display/display_device.h
 * @brief The host's calls into the display configuration.
 */
#pragma once

namespace display_device {
  /**
   * Clears the saved display-device persistence when the display
   * configuration is running; true, doing nothing, when it was never
   * initialised. Any thread.
   */
  bool reset_persistence();
}  // namespace display_device
