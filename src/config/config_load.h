/**
 * @file src/config/config_load.h
 * @brief The command line and the loading of the configuration file.
 */
#pragma once

#include <string>

#include "src/platform/service.h"

namespace config {
  /**
   * @brief Read the command line, create the configuration folder and file
   *        when missing, read the file, lay the command-line settings over
   *        it and fill the records.
   *
   * Command line: "[options] [/path/to/configuration_file] [--cmd args...]".
   * "name=value" arguments are settings (the last one of a name wins, and
   * they win over the file); "-0", "-1", "-2" and "-p" (combinable) toggle
   * the start-up flags; "--help" prints the usage; "--shortcut" and
   * "--shortcut-admin" make sure the host's service runs instead of running
   * the host; any other "--name" names a command and ends the scan.
   *
   * Runs once, on the main thread, before logging starts.
   *
   * @param pause How the relaunch hint and the service polls wait.
   * @return 0 to go on starting the host; 1 when this run is complete
   *         (usage printed, shortcut handled); -1 for an unusable command line
   *         or a configuration that could not be loaded.
   */
  int load(int argc, char **argv, const platf::pause_t &pause = platf::sleep_pause);
}  // namespace config

/**
 * @brief Open the web interface ("https://localhost:" and its port) in the
 *        user's browser, with the path appended when one is given ("/pin").
 */
void open_web_ui_in_browser(const std::string &path = {});
