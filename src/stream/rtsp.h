/**
 * @file src/stream/rtsp.h
 * @brief What the rest of the host uses of the RTSP server: its thread, the
 *        hand-over of a launch, and the streaming sessions it holds.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/stream/launch_session.h"

namespace rtsp_stream {
  /**
   * @brief The RTSP thread: serves RTSP on the base port plus 21 until the
   *        process-wide "shutdown" event is raised, then stops every session.
   *        A port that cannot be bound raises "shutdown" after a fatal line.
   */
  void start();

  /**
   * @brief Whether a launch of a client other than `client_identity` is
   *        pending, not yet taken by its client's control stream nor
   *        expired: a launch or resume must then be refused. Any thread.
   */
  bool launch_pending_for_another_client(const std::string &client_identity);

  /**
   * @brief Whether the host has room for a streaming session of this client:
   *        fewer than its most sessions of other clients are live (a
   *        client's new session ends its own older one). Any thread.
   */
  bool has_session_place_for(const std::string &client_identity);

  /**
   * @brief Make a launch the pending one, for `config::stream.ping_timeout`.
   *        It replaces a pending launch of the same client (`client_identity`).
   *        Any thread.
   * @return false, with a warning, when another client's launch is pending:
   *         nothing is posted, and the caller refuses the launch.
   */
  bool post_launch_session(std::shared_ptr<launch_session_t> launch_session);

  /** Drop the pending launch when it has this id; another id is logged and kept. Any thread. */
  void drop_launch_session(std::uint32_t launch_session_id);

  /** Drop the pending launch, whichever client's it is. Any thread. */
  void clear_pending_launch();

  /** Stop, join and remove every streaming session. Any thread. */
  void stop_all_sessions();

  /** Join and remove the stopping sessions; the number left. Any thread. */
  int live_session_count();
}  // namespace rtsp_stream
