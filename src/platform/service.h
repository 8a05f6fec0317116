/**
 * @file src/platform/service.h
 * @brief The host's Windows service ("LumivaneService") seen from the
 *        desktop shortcut, waiting for the web interface, and two start-up
 *        probes.
 *
 * The service operations write their progress to standard output (they run
 * before logging starts) and their failures to the log at error level. They
 * are called from the main thread only.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platf {
  /** Waits between two polls; tests pass one that returns at once. */
  using pause_t = std::function<void(std::chrono::milliseconds)>;

  /** The real wait: the calling thread sleeps, resuming after an interrupted sleep. */
  void sleep_pause(std::chrono::milliseconds duration);

  /** True when the service exists and is running. */
  bool service_running();

  /**
   * @brief Start the service and poll once a second until it runs.
   *
   * A service that already runs counts as started. Gives up, with an error
   * line, when the service leaves the start-pending state without running or
   * is still pending after `start_poll_limit` polls.
   */
  bool start_host_service(const pause_t &pause = sleep_pause);

  /** Polls `start_host_service` makes before it gives up on a service stuck in start-pending. */
  inline constexpr int start_poll_limit = 120;

  /**
   * @brief Poll once a second, at most 30 times, until something listens on
   *        the web interface's port (the base port plus one) over IPv4.
   */
  bool wait_for_web_ui(std::uint16_t web_ui_port, const pause_t &pause = sleep_pause);

  /**
   * @brief Run this program again, elevated, with "--shortcut-admin", and
   *        wait for it to end.
   * @return false, after an error line, when it could not be started (the
   *         user declined the elevation, for one).
   */
  bool run_elevated_service_start();

  /** True when GeForce Experience's own GameStream is switched on. */
  bool gfe_streaming_enabled();
}  // namespace platf
