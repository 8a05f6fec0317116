/**
 * @file src/platform/session.h
 * @brief The end of the user's session (log-off, shutdown) as an event the
 *        host can act on.
 */
#pragma once

#include <memory>

#include "src/platform/deinit.h"

namespace platf {
  /** Runs on the monitor's own thread; it may never return. */
  using session_end_handler_t = void (*)();

  /**
   * @brief Watch for the end of the session on a thread of its own and run
   *        `on_session_end` when it comes, whether or not the session really
   *        ends.
   * @return The guard whose destruction stops the watch (waiting at most a
   *         second for each of its steps, then leaving the thread behind).
   */
  std::unique_ptr<deinit_t> monitor_session_end(session_end_handler_t on_session_end);
}  // namespace platf
