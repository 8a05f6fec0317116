/**
 * @file src/platform/notify.h
 * @brief Notices to the user at the desktop (the notification-area icon's
 *        balloons): a pairing request and the life of a stream.
 *
 * Safe from any thread; while no tray runs they do nothing.
 */
#pragma once

#include <string>

namespace platf {
  /** A client asks to pair; a click on the balloon opens the web interface's PIN page. */
  void notify_pairing_request();

  /** The first stream of an application started. */
  void notify_stream_started(const std::string &app_name);

  /** The last stream ended while the application runs on. */
  void notify_stream_paused(const std::string &app_name);

  /** The application ended. */
  void notify_stream_stopped(const std::string &app_name);
}  // namespace platf
