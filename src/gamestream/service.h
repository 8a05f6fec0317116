/**
 * @file src/gamestream/service.h
 * @brief What start-up needs of the GameStream host service: its thread.
 */
#pragma once

namespace nvhttp {
  /**
   * @brief The GameStream host's service thread: loads the client state,
   *        runs both servers on threads of their own until the process-wide
   *        "shutdown" event is raised, then stops and joins them.
   *
   * A server that cannot start (a port already taken, for one) or a
   * certificate that cannot be loaded raises "shutdown" after a fatal line,
   * which ends the host.
   */
  void start();
}  // namespace nvhttp
