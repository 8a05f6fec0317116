/**
 * @file src/startup/startup.h
 * @brief The host's start-up and shutdown sequence: what `main` runs.
 */
#pragma once

#include <string>
#include <vector>

/** The three publisher lines logged after the version line. */
void log_publisher_info();

namespace startup {
  /**
   * @brief Body of a service thread: names its own thread and runs until
   *        the process-wide "shutdown" event is raised.
   */
  using service_main_t = void (*)();

  /**
   * @brief What the host does once a launched application has ended (the
   *        launcher's app-ended hook, installed by `run`): the tray's
   *        stream-stopped notice, then the display revert, queued on
   *        `proc::app_end_pool` so that it follows the application's undo
   *        work and never holds a request thread. A configure asked for
   *        between the ending and the queued revert (a launch that found the
   *        application ended) wins: the revert is dropped, as a configure
   *        replaces a revert asked for before it.
   */
  void on_app_ended(const std::string &app_name);

  /** The host's service threads, in start order. */
  std::vector<service_main_t> host_services();

  /**
   * @brief Run the host and return the process exit code.
   *
   * Loads the configuration, starts logging, runs a command when one is
   * named, and otherwise starts every subsystem and one thread per entry of
   * `services`, waits for the "shutdown" event, joins the services in start
   * order and stops everything in reverse order of its start.
   *
   * Call once per process, on the main thread, before any other thread
   * exists. The program passes `host_services()`.
   *
   * @return 0 when the configuration did not let the host start, a
   *         command's result, 7 for an unknown command, else the first
   *         non-zero code of an exit request, or 0.
   */
  int run(int argc, char *argv[], const std::vector<service_main_t> &services);
}  // namespace startup
