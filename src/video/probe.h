/**
 * @file src/video/probe.h
 * @brief One trial encode of the encoder probe, on its own for callers that
 *        hold a display already.
 */
#pragma once

#include "src/platform/capture.h"
#include "src/video/encoder.h"

namespace video {
  /** Encode calls a trial makes before it gives up waiting for its first packet. */
  inline constexpr int max_trial_encode_calls = 30;

  /**
   * @brief Encodes one blank frame of `display` with the descriptor into a
   *        packet queue of the trial's own and checks the first packet.
   *        Runs on the probing thread; the session and device are gone on return.
   * @return -1 when the trial failed (no device or session, no packet within
   *         `max_trial_encode_calls` encode calls, or a first packet that is
   *         not an IDR frame; logged); otherwise the result bits, bit 0 set
   *         when the first sequence parameter set carries VUI.
   */
  int trial_encode(platf::display_t &display, encoder_t &encoder, const config_t &config);
}  // namespace video
