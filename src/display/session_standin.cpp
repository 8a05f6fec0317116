/**
 * @file src/display/session_standin.cpp
 * @brief Until the display configuration exists, a session leaves the
 *        display as it is.
 */
#include "src/display/display_device.h"

namespace display_device {
  void configure_display_for_session(const config::video_t &, const rtsp_stream::launch_session_t &) {}

  void revert_configuration() {}
}  // namespace display_device
