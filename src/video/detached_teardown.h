/**
 * @file src/video/detached_teardown.h
 * @brief Encode sessions destroyed on detached threads, counted so that the
 *        host's exit can wait for them.
 */
#pragma once

#include <chrono>
#include <memory>

#include "src/video/video_packet.h"

namespace video {
  /**
   * @brief Destroys the session on a new detached thread; counted until the
   *        destruction is done. When no thread can be made (logged), the
   *        caller's thread destroys it before returning.
   */
  void tear_down_detached(std::unique_ptr<encode_session_t> session);

  /** Teardowns started and not yet done. */
  int detached_teardowns_in_flight();

  /** Waits up to `timeout` for every teardown to finish; true when none is left (logged when some are). */
  bool wait_for_detached_teardowns(std::chrono::milliseconds timeout);
}  // namespace video
