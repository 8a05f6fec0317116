/**
 * @file src/video/video.h
 * @brief Video encoding as the rest of the host uses it: the encoder probe,
 *        a session's video side and the HDR state it reports.
 */
#pragma once

#include "src/core/thread_safe.h"
#include "src/platform/capture.h"
#include "src/video/video_capabilities.h"
#include "src/video/video_packet.h"

namespace video {
  /**
   * @brief Probe the encoders against the current display, select one and
   *        record what it can do in the probe results.
   * @return 0 when an encoder is selected; -1 when none works.
   */
  int select_encoder();

  /**
   * @brief Runs a session's video on the calling thread (the session's video
   *        thread) until the session hub's "shutdown" event holds a value.
   * @param mail The session's own mail hub.
   * @param channel_data The session the frames belong to; never read here.
   */
  void run_session(safe::mail_t mail, config_t config, void *channel_data);
}  // namespace video
