/**
 * @file src/video/run_session_standin.cpp
 * @brief Until the encode loop exists, a session's video side produces no
 *        frames and only waits for the session to end.
 */
#include "src/video/video.h"

namespace video {
  void run_session(safe::mail_t mail, config_t, void *) {
    auto shutdown_event = mail->event<bool>("shutdown");
    shutdown_event->peek();
  }
}  // namespace video
