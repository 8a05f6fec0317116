/**
 * @file src/video/video_input.h
 * @brief What video capture shares with input injection: the capture
 *        geometry that maps a client's absolute pointer onto the desktop,
 *        and the switch that draws the cursor into captured frames.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "src/platform/input.h"

namespace input {
  /**
   * @brief The capture geometry, raised on a session's "touch_port" event:
   *        the platform's target rectangle (display offset and stream size)
   *        plus the desktop, the picture's margins and the pixel factors.
   */
  struct touch_port_t: platf::touch_port_t {
    std::int32_t desktop_width = 0;  ///< width of the whole virtual desktop
    std::int32_t desktop_height = 0;
    float margin_x = 0;  ///< empty stream margin on each side of the picture, in stream pixels
    float margin_y = 0;
    float client_to_display = 0;  ///< display pixels per stream pixel
    float logical_factor = 0;  ///< display pixels per logical pixel
    std::int32_t desktop_logical_width = 0;  ///< 0 when the display has no logical size
    std::int32_t desktop_logical_height = 0;
  };
}  // namespace input

namespace video {
  /**
   * Whether capture draws the cursor; toggled by the input shortcut, read by
   * the capture loop every frame. Inline, so that input, which sets it, needs
   * nothing of video encoding.
   */
  inline std::atomic<bool> show_cursor {true};
}  // namespace video
