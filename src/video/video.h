/**
 * @file src/video/video.h
 * @brief Video encoding as the rest of the host uses it: the encoder probe.
 */
#pragma once

namespace video {
  /**
   * @brief Probe the encoders against the current display, select one and
   *        record what it can do in the probe results.
   * @return 0 when an encoder is selected; -1 when none works.
   */
  int select_encoder();
}  // namespace video
