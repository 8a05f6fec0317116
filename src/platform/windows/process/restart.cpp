/**
 * @file src/platform/windows/process/restart.cpp
 * @brief The host's exit request, restarting the host and opening URLs.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <windows.h>
#include <wincon.h>

#include "src/core/logging.h"
#include "src/platform/common.h"
#include "src/platform/process.h"

namespace platf {
  namespace {
    std::atomic<exit_request_t> installed_exit_request {nullptr};

    /** Set by the first restart request: later ones before the exit start no further copy. */
    std::atomic<bool> restart_on_exit_registered {false};

    /** Enough for any Windows path, long-path form included. */
    constexpr DWORD program_path_capacity = 32768;
  }  // namespace

  void set_exit_request(exit_request_t request) {
    installed_exit_request = request;
  }

  int request_exit(int exit_code, bool async) {
    auto request = installed_exit_request.load();
    if (!request) {
      BOOST_LOG(error) << "No exit request is installed; cannot end the host";
      return -1;
    }
    return request(exit_code, async);
  }

  int restart() {
    if (GetConsoleWindow() && !restart_on_exit_registered.exchange(true)) {
      std::atexit(restart_on_exit);
    }
    return request_exit(0, true);
  }

  void restart_on_exit() {
    STARTUPINFOEXW startup_info {};
    startup_info.StartupInfo.cb = sizeof(startup_info);

    std::basic_string<WCHAR> program_path(program_path_capacity, 0);
    const auto length = GetModuleFileNameW(nullptr, program_path.data(), program_path_capacity);
    if (length == 0 || length >= program_path_capacity) {
      const auto code = GetLastError();
      BOOST_LOG(fatal) << "Failed to get Lumivane path: " << code;
      return;
    }
    program_path.resize(length);

    PROCESS_INFORMATION process_info {};
    if (!CreateProcessW(program_path.c_str(), GetCommandLineW(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup_info.StartupInfo, &process_info)) {
      const auto code = GetLastError();
      BOOST_LOG(fatal) << "Unable to restart Lumivane: " << code;
      return;
    }
    CloseHandle(process_info.hProcess);
    CloseHandle(process_info.hThread);
  }

  void open_url(const std::string &url) {
    // ShellExecuteExW would open nothing on the user's desktop under the
    // service: the URL goes through the launcher, as the interactive user.
    const auto env = host_environment();
    std::error_code launch_error;
    auto child = run_command(false, false, url, {}, env, nullptr, launch_error, nullptr);
    if (launch_error) {
      BOOST_LOG(warning) << "Couldn't open url [" << url << "]: System: " << launch_error.message();
      return;
    }
    BOOST_LOG(info) << "Opened url [" << url << ']';
    child.detach();
  }
}  // namespace platf
