/**
 * @file src/display/display_device.h
 * @brief The host's display configuration for a streaming session: switch
 *        the display to what a launch asks for, and put it back.
 */
#pragma once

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

  /** Put back the display configuration from before the first change; retried later when it fails. */
  void revert_configuration();

  /**
   * Clears the saved display-device persistence when the display
   * configuration is running; true, doing nothing, when it was never
   * initialised. Any thread.
   */
  bool reset_persistence();
}  // namespace display_device
