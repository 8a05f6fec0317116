/**
 * @file src/platform/capture.h
 * @brief The contract between video encoding and the display-capture
 *        backends.
 */
#pragma once

namespace platf {
  /**
   * @brief Outcome of a capture attempt. The values cross from the backends
   *        through the capture loop to video encoding (and from a
   *        microphone to the audio pipeline).
   */
  enum class capture_result_e : int {
    /** From a backend: the wait ended with a result; from the capture loop: the push callback asked to stop. */
    ok = 0,
    /** The display, its mode, HDR state, desktop or GPU (or the audio device) changed; create it again. */
    reinit = 1,
    /** Nothing new within the wait; never returned by the capture loop. */
    timeout = 2,
    /** The pull callback refused to supply an image; capture ends. */
    interrupted = 3,
    /** An unrecoverable failure was logged; capture ends. */
    error = 4,
  };
}  // namespace platf
