/**
 * @file src/platform/windows/tray/system_tray.h
 * @brief The host's notification-area icon: the announcements other parts
 *        of the host make through it.
 */
#pragma once

#include <string>

namespace system_tray {
  /**
   * Announces a client's pairing request; a click on the notice leads to the
   * web interface's PIN page. Does nothing while the tray is not running.
   * Never fails; any thread.
   */
  void notify_pairing_request();

  /** The first stream of an application started. */
  void notify_stream_started(const std::string &app_name);

  /** The last stream ended while the application runs on. */
  void notify_stream_paused(const std::string &app_name);
}  // namespace system_tray
