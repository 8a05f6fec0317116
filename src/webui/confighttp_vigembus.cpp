/**
 * @file src/webui/confighttp_vigembus.cpp
 * @brief The gamepad driver's status and the run of its packaged installer.
 */
#include "src/webui/confighttp.h"

#include <cstdlib>

#include <fmt/format.h>

#include "src/core/file_util.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/platform/common.h"
#include "src/platform/process.h"

namespace fs = std::filesystem;

namespace confighttp {
  namespace {
    /** How often the installer's end, and the host's shutdown, are looked at. */
    constexpr std::chrono::milliseconds installer_poll_interval {100};

    // The path is rebuilt from the environment on each call, so an unset SystemRoot falls back to
    // C:\Windows. With SystemRoot at D:\Win the result is D:\Win\System32\drivers\ViGEmBus.sys.
    fs::path driver_file() {
      const char *system_root = std::getenv("SystemRoot");
      const fs::path root = system_root ? file_util::path_from_utf8(system_root) : fs::path {"C:\\Windows"};
      return root / "System32" / "drivers" / "ViGEmBus.sys";
    }

    // Looks beside the configuration directory, not inside it: for X\config this gives
    // X\scripts\vigembus_installer.exe.
    fs::path installer_file() {
      return platf::config_dir().parent_path() / "scripts" / "vigembus_installer.exe";
    }

    /** Version 1.17 or later, from the first two parts of "major.minor...". */
    bool version_compatible(const std::string &version) {
      const auto first_dot = version.find('.');
      if (first_dot == std::string::npos) {
        return false;
      }
      try {
        const int major = std::stoi(version.substr(0, first_dot));
        const int minor = std::stoi(version.substr(first_dot + 1));
        return major > 1 || (major == 1 && minor > 16);
      } catch (const std::exception &) {
        // std::stoi throws when a part has no leading number or is out of range; such a version
        // counts as too old instead of failing the request.
        return false;
      }
    }

    /**
     * Waits for the installer, at most `installer_wait_limit` and only while
     * the host is not shutting down.
     * @return Empty when it ended (its code recorded in `installer`), else why the wait ended.
     */
    std::string wait_for_installer(platf::child_t &installer) {
      auto shutdown_event = mail::hub->event<bool>("shutdown");
      // The steady clock keeps the limit unaffected by changes to the system time during the
      // installation.
      const auto deadline = std::chrono::steady_clock::now() + installer_wait_limit;
      std::error_code error;
      while (installer.running(error)) {
        // This timed look at the shutdown event is also the loop's only pause between two looks at
        // the installer.
        if (shutdown_event->peek(installer_poll_interval)) {
          return "the host is shutting down";
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          return fmt::format("no end within {} minutes", installer_wait_limit.count());
        }
      }
      // The loop also ends when the state of the process can't be read, so the error code has to
      // be told apart from a normal end here.
      return error ? error.message() : std::string {};
    }
  }  // namespace

  void get_vigembus_status(resp_https_t response, req_https_t request) {
    if (!check_auth(response, request)) {
      return;
    }
    log_request(request);
    nlohmann::json status {{"installed", false}, {"version", ""}, {"version_compatible", false}, {"packaged_version", packaged_vigembus_version}};
    const auto driver = driver_file();
    std::string version;
    // Both conditions must hold: a driver file whose version can't be read is reported as not
    // installed, with the defaults above left in place.
    if (fs::exists(driver) && platf::get_file_version(driver, version)) {
      status["installed"] = true;
      status["version"] = version;
      status["version_compatible"] = version_compatible(version);
    }
    reply(response, status);
  }

  void install_vigembus(resp_https_t response, req_https_t request) {
    if (!check_auth(response, request)) {
      return;
    }
    // Unlike the status request, this one starts a program, so a login alone is not enough.
    if (!check_csrf(response, request, get_client_id(request))) {
      return;
    }
    log_request(request);
    const auto installer = installer_file();
    if (!fs::exists(installer)) {
      reply(response, {{"status", false}, {"error", "ViGEmBus installer not found"}});
      return;
    }
    // The quotes keep a path with spaces together as one argument.
    const auto command = "\"" + file_util::path_to_utf8(installer) + "\" /quiet";
    std::error_code start_error;
    auto child = platf::run_command(true, false, command, installer.parent_path(), platf::host_environment(), nullptr, start_error, nullptr);
    if (start_error) {
      reply(response, {{"status", false}, {"error", "Failed to start installer: " + start_error.message()}});
      return;
    }
    // The handler blocks here, so the page gets its answer only when the installer has ended or
    // the wait was given up.
    const auto failure = wait_for_installer(child);
    if (!failure.empty()) {
      BOOST_LOG(error) << "ViGEmBus installer: " << failure;
      reply(response, {{"status", false}, {"error", "Installer failed: " + failure}});
      return;
    }
    // The signed form is what the page shows: 0xC0000005, for example, becomes -1073741819.
    const auto exit_code = static_cast<std::int32_t>(child.exit_code());
    nlohmann::json result {{"status", exit_code == 0}, {"exit_code", exit_code}};
    if (exit_code != 0) {
      result["error"] = fmt::format("Installer exited with code {}", exit_code);
    }
    reply(response, result);
  }
}  // namespace confighttp
