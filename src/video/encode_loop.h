/**
 * @file src/video/encode_loop.h
 * @brief The video side of one streaming session: encode devices and
 *        sessions for a display, and the loop that turns captured images
 *        into frames on "video_packets".
 */
#pragma once

#include <memory>

#include "src/video/avcodec_session.h"
#include "src/video/capture_thread.h"

namespace video {
  /** An encode device for the stream on the display, with its colour space stored; none when the display cannot feed the encoder. */
  std::unique_ptr<platf::encode_device_t> create_encode_device(platf::display_t &display, encoder_t &encoder, const config_t &config);

  /** An open encoder on the device; none on failure (logged where it happened). */
  std::unique_ptr<encode_session_t> create_encode_session(platf::display_t *display, encoder_t &encoder, const config_t &config, int width, int height, std::unique_ptr<platf::encode_device_t> &&device);
}  // namespace video
