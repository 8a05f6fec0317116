/**
 * @file src/video/video.h
 * @brief Video encoding as the rest of the host uses it: the encoder probe
 *        and the video side of a streaming session.
 */
#pragma once

#include "src/core/thread_safe.h"
#include "src/video/video_capabilities.h"
#include "src/video/video_packet.h"

namespace video {
  /**
   * @brief Probe the encoders against the current display, select one and
   *        record what it can do in the probe results. Runs only while no
   *        session streams.
   * @return 0 when an encoder is selected; -1 when none works.
   */
  int select_encoder();

  /**
   * @brief The video side of one streaming session, on the session's video
   *        thread: encodes the shared capture onto "video_packets" until the
   *        session's "shutdown" event is raised; raises it when video ends.
   */
  void run_session(safe::mail_t mail, const config_t &config, void *channel_data);
}  // namespace video
