/**
 * @file src/platform/windows/tray/system_tray.cpp
 * @brief Tray announcements. This build runs no tray icon, so every
 *        announcement is dropped, as it is whenever the tray is not running.
 */
#include "src/platform/windows/tray/system_tray.h"

namespace system_tray {
  void notify_pairing_request() {
  }
}  // namespace system_tray
