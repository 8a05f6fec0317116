/**
 * @file winsim/src/tuning/mouse_presence.h
 * @brief Whether the model has a mouse, for GetSystemMetrics(SM_MOUSEPRESENT).
 */
#pragma once

namespace winsim::tuning {

  /// True unless a test took the mouse away (winsim/tuning.h).
  bool mouse_is_present();

}  // namespace winsim::tuning
