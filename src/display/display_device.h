/**
 * @file src/display/display_device.h
 * @brief The host's display configuration for a streaming session: switch
 *        the display to what a launch asks for, and put it back.
 */
#pragma once

#include <string>

#include "display_library/types.h"

namespace config {
  struct video_t;
}  // namespace config

namespace rtsp_stream {
  struct launch_session_t;
}  // namespace rtsp_stream

namespace display_device {
  /**
   * @brief Apply the display configuration a launch asks for (its mode, HDR
   *        and game-settings choices) under the video settings. Failures are
   *        logged and retried inside; nothing is returned.
   */
  void configure_display_for_session(const config::video_t &video_config, const rtsp_stream::launch_session_t &session);

  /** The display devices known to the settings manager; empty when the display configuration is not initialised. */
  EnumeratedDeviceList enumerate_devices();

  /** The capture name of the device with the configured id; `output_name` unchanged when not initialised. */
  std::string output_name_for_device(const std::string &output_name);

  /** Put back the display configuration from before the first change; retried later when it fails. */
  void revert_configuration();
}  // namespace display_device
