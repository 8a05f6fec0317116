/**
 * @file src/platform/windows/tray/system_tray.h
 * @brief The host's notification-area icon: its thread, its menu (open the
 *        client program, reset the display settings, restart, quit) and the
 *        announcements other parts of the host make through it.
 *
 * Announcements and `stop_tray` may come from any thread and are
 * serialised by one lock; while the tray is not running they do nothing.
 */
#pragma once

#include <string>

namespace system_tray {
  /** Starts the tray thread; 0, or 1 after an error line when it cannot be made. */
  int start_tray_thread();

  /**
   * Removes the icon and ends the tray thread's loop when the tray is
   * running, or ends a tray still starting. From any thread but the tray's
   * it then waits (bounded) for the tray thread to end. Always 0.
   */
  int stop_tray();

  /** A client asks to pair; a click on the balloon opens the web interface's PIN page. */
  void notify_pairing_request();

  /** The first stream of an application started. */
  void notify_stream_started(const std::string &app_name);

  /** The last stream ended while the application runs on. */
  void notify_stream_paused(const std::string &app_name);

  /** The application ended. */
  void notify_stream_stopped(const std::string &app_name);
}  // namespace system_tray
