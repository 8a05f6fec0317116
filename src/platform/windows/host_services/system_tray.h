/**
 * @file src/platform/windows/host_services/system_tray.h
 * @brief The host's notification-area icon: its thread, its menu (open the
 *        client program, reset the display settings, restart, quit); the
 *        announcements other parts of the host make through it are
 *        declared in src/platform/notify.h.
 *
 * Announcements and `stop_tray` may come from any thread and are
 * serialised by one lock; while the tray is not running they do nothing.
 */
#pragma once

namespace system_tray {
  /** Starts the tray thread; 0, or 1 after an error line when it cannot be made. */
  int start_tray_thread();

  /**
   * Removes the icon and ends the tray thread's loop when the tray is
   * running, or ends a tray still starting. From any thread but the tray's
   * it then waits (bounded) for the tray thread to end. Always 0.
   */
  int stop_tray();
}  // namespace system_tray
