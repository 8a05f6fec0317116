/**
 * @file src/stream/rtsp_commands.h
 * @brief What the handshake commands answer, as plain functions of their
 *        inputs, so that each answer can be checked without a connection.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/stream/launch_session.h"
#include "src/stream/rtsp_message.h"
#include "src/stream/stream_config.h"

namespace rtsp_stream {
  /** The DESCRIBE payload for a launch and the encryption mode (0 to 2) of the client's address. */
  std::string describe_payload(const launch_session_t &launch_session, int encryption_mode);

  /** The base-port offset SETUP answers for a target ("...streamid=audio/0/0"); none for an unknown stream. */
  std::optional<int> setup_port_offset(const char *target);

  /** The outcome of reading an ANNOUNCE: the status to answer and, with 200, the stream parameters. */
  struct announce_outcome_t {
    int status = 400;
    stream::config_t config {};
  };

  /**
   * @brief Read an ANNOUNCE request into stream parameters and decide whether
   *        a session may be made: 200, 400 (missing or out-of-range values,
   *        a codec the probe disabled) or 403 (mandatory encryption not met).
   *        Nothing is created here.
   */
  announce_outcome_t read_announce(PRTSP_MESSAGE req, const launch_session_t &launch_session, int encryption_mode);
}  // namespace rtsp_stream
