/**
 * @file tests/startup/startup_paths_test.cpp
 * @brief Start-up paths of the host program, each run to its end: the HTTP
 *        interface failing to set up, an exit requested during start-up,
 *        the warning about the other vendor's streaming service and the
 *        tray switch.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/startup/installed_host.h"
#include "tests/support/free_port.h"

namespace {
  using test_support::exit_code_of;

  const std::string http_failed = "Fatal: HTTP interface failed to initialize\n";
  const std::string relaunch_hint = "Fatal: To relaunch Lumivane successfully, use the shortcut in the Start Menu. Do not run Lumivane.exe manually.\n";
  const std::string gamestream_enabled = "Fatal: GameStream is still enabled in GeForce Experience! This *will* cause streaming problems with Lumivane!\n";
  const std::string gamestream_advice = "Fatal: Disable GameStream on the SHIELD tab in GeForce Experience or change the Port setting on the Advanced tab in the Lumivane Web UI.\n";
  const std::string service_ran = "service ran\n";
  const std::string services_waited_for = "Info: No main thread features enabled, skipping event loop\n";
  const std::string mdns_registered = "Info: Registered Lumivane mDNS service\n";
  const std::string tray_starting = "Info: Starting system tray\n";
  const std::string tray_created = "Info: System tray created\n";

  /** One run of the host: its settings and environment, and what it must and must not print or log. */
  struct case_t {
    const char *name;
    std::vector<std::string> settings;  ///< "$ROOT" stands for the installation's folder
    const char *environment;  ///< a variable the host reads, or nullptr
    int exit_code;
    std::vector<std::string> in_order;  ///< lines logged, in this order
    std::vector<std::string> printed;  ///< lines the program itself printed
    std::vector<std::string> absent;
  };

  std::string with_root(std::string setting, const std::string &root) {
    const std::string marker = "$ROOT";
    if (const auto at = setting.find(marker); at != std::string::npos) {
      setting.replace(at, marker.size(), root);
    }
    return setting;
  }

  /** Sets an environment variable for the children started while it lives. */
  class environment_variable_t {
  public:
    explicit environment_variable_t(const char *name):
        _name {name} {
      if (_name) {
        setenv(_name, "1", 1);
      }
    }

    ~environment_variable_t() {
      if (_name) {
        unsetenv(_name);
      }
    }

    environment_variable_t(const environment_variable_t &) = delete;
    environment_variable_t &operator=(const environment_variable_t &) = delete;

  private:
    const char *_name;
  };

  TEST(startup_paths, each_run_ends_with_its_code_and_lines) {
    const std::string port = "port=" + std::to_string(test_support::free_base_port());
    const case_t cases[] = {
      {"the HTTP interface cannot make its certificate",
       {port, "pkey=$ROOT/not-a-folder/key.pem", "cert=$ROOT/not-a-folder/cert.pem"},
       nullptr,
       255,  // -1
       {http_failed, relaunch_hint},
       {"virtual seconds after the HTTP failure: 10\n"},
       {service_ran, mdns_registered, services_waited_for, tray_starting}},
      {"an exit requested while the encoders are probed",
       {port},
       "STARTUP_HOST_EXIT_WHILE_PROBING",
       3,
       {"Info: // Testing for available encoders", "Info: Interrupt handler called\n"},
       {},
       {service_ran, services_waited_for, tray_starting, gamestream_enabled}},
      {"the other vendor's streaming on the default port",
       {"port=47989"},
       "STARTUP_HOST_GAMESTREAM_ENABLED",
       0,
       {gamestream_enabled, gamestream_advice},
       {service_ran},
       {}},
      {"the other vendor's streaming on another port",
       {port},
       "STARTUP_HOST_GAMESTREAM_ENABLED",
       0,
       {services_waited_for},
       {service_ran},
       {gamestream_enabled, gamestream_advice}},
      {"the tray switched off",
       {port, "system_tray=disabled"},
       nullptr,
       0,
       {services_waited_for},
       {service_ran},
       {tray_starting, tray_created}},
      {"the tray switched on",
       {port, "system_tray=enabled"},
       nullptr,
       0,
       {tray_starting},
       {service_ran},
       {}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const environment_variable_t environment {c.environment};
      test_support::installed_host_t host {STARTUP_PATHS_HOST};
      std::ofstream {host.root() / "not-a-folder"} << "a file where a folder is expected";
      std::vector<std::string> settings;
      for (const auto &setting : c.settings) {
        settings.push_back(with_root(setting, host.root().string()));
      }
      host.start(settings);
      // Bounded only so that a hung host fails the test instead of the run.
      const auto status = host.wait_for_exit(test_support::host_patience);
      const auto output = host.output();
      const auto text = host.log();
      EXPECT_EQ(c.exit_code, exit_code_of(status)) << output;
      std::size_t from = 0;
      for (const auto &expected : c.in_order) {
        const auto at = text.find(expected, from);
        EXPECT_NE(std::string::npos, at) << expected << "\n" << text;
        from = at == std::string::npos ? from : at + expected.size();
      }
      for (const auto &expected : c.printed) {
        EXPECT_NE(std::string::npos, output.find(expected)) << expected << "\n" << output;
      }
      for (const auto &unexpected : c.absent) {
        EXPECT_EQ(std::string::npos, (output + text).find(unexpected)) << unexpected;
      }
    }
  }
}  // namespace
