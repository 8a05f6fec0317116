/**
 * @file src/platform/windows/service/service_control.cpp
 * @brief Starting the host's service from the shortcut, waiting for the web
 *        interface, and the start-up probes.
 */
#include "src/platform/service.h"

#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "src/platform/windows/service/service_handle.h"

#include <iphlpapi.h>
#include <shellapi.h>
#include <winreg.h>
#include <winuser.h>

#include "src/core/byte_order.h"
#include "src/core/logging.h"
#include "src/platform/common.h"
#include "src/platform/windows/file/wide.h"

namespace platf {
  namespace {
    // Both waiting loops pause this long between polls, so their poll limits amount to seconds;
    // the give-up message of the service start counts on that.
    constexpr auto poll_interval = std::chrono::milliseconds(1000);
    constexpr int web_ui_poll_limit = 30;
    constexpr int tcp_table_attempts = 10;  ///< the table may grow between sizing and reading; not forever

    /** The end of a line of progress dots. */
    void end_progress_line() {
      std::cout << std::endl;
    }

    /** What the polls of a starting service concluded. */
    bool report_start_result(const SERVICE_STATUS &status) {
      // SERVICE_RUNNING is the one successful outcome. Every other state, such as a service that
      // stopped during start-up, is logged with the service's exit code and gives false.
      if (status.dwCurrentState == SERVICE_RUNNING) {
        end_progress_line();
        return true;
      }
      BOOST_LOG(error) << fmt::format("{} failed to start: {}", "Lumivane", status.dwWin32ExitCode);
      return false;
    }

    /** The IPv4 TCP table, or empty after an error line. */
    std::optional<std::vector<BYTE>> read_tcp_table() {
      std::vector<BYTE> buffer;
      ULONG size = 0;
      ULONG status = ERROR_INSUFFICIENT_BUFFER;
      // The first round passes no buffer and learns the size, and later rounds read. If
      // connections opened in between make the table outgrow the buffer, the status is again
      // ERROR_INSUFFICIENT_BUFFER and the loop resizes and retries; another error ends it.
      for (int attempt = 0; attempt < tcp_table_attempts && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        auto table = buffer.empty() ? nullptr : reinterpret_cast<PMIB_TCPTABLE>(buffer.data());
        // FALSE leaves the rows unsorted, which is enough because the search looks at them one by
        // one.
        status = GetTcpTable(table, &size, FALSE);
        if (status == NO_ERROR) {
          return buffer;
        }
        buffer.resize(size);
      }
      BOOST_LOG(error) << "Failed to query TCP table: " << status;
      return std::nullopt;
    }

    /** A port as the TCP table holds it: network byte order in the low 16 bits. */
    DWORD table_port(std::uint16_t port) {
      // On a little-endian machine port 80 (0x0050) becomes 0x5000, which can be compared with
      // `dwLocalPort` directly.
      return byte_order::to_be16(port);
    }

    // The buffer must come from a successful table read, since the row count is taken from its
    // header. The local address is not compared, so a listener on any IPv4 address counts,
    // whichever process owns it. The state check keeps out connections that merely use the port.
    bool is_listening_on(const std::vector<BYTE> &buffer, std::uint16_t port) {
      auto table = reinterpret_cast<const MIB_TCPTABLE *>(buffer.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto &row = table->table[i];
        if (row.dwState == MIB_TCP_STATE_LISTEN && row.dwLocalPort == table_port(port)) {
          return true;
        }
      }
      return false;
    }
  }  // namespace

  // The requested rights apply to the service alone; the manager is opened with just the right to
  // connect. Without a manager handle the service cannot be opened, so the constructor stops there
  // and `service()` stays null, which callers must check.
  service_handle_t::service_handle_t(DWORD desired_access) {
    manager_handle = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager_handle) {
      auto code = GetLastError();
      BOOST_LOG(error) << "OpenSCManager() failed: " << code;
      return;
    }

    service_handle = OpenServiceA(manager_handle, "LumivaneService", desired_access);
    if (!service_handle) {
      auto code = GetLastError();
      BOOST_LOG(error) << "OpenService() failed: " << code;
    }
  }

  service_handle_t::~service_handle_t() {
    if (service_handle) {
      CloseServiceHandle(service_handle);
    }
    if (manager_handle) {
      CloseServiceHandle(manager_handle);
    }
  }

  void sleep_pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
  }

  // False covers more than a stopped service: one still starting, one that cannot be opened and a
  // failed query give it too.
  bool service_running() {
    service_handle_t handles(SERVICE_QUERY_STATUS);
    if (!handles.service()) {
      return false;
    }

    SERVICE_STATUS status {};
    if (!QueryServiceStatus(handles.service(), &status)) {
      auto code = GetLastError();
      BOOST_LOG(error) << "QueryServiceStatus() failed: " << code;
      return false;
    }
    return status.dwCurrentState == SERVICE_RUNNING;
  }

  bool start_host_service(const pause_t &pause) {
    // The start needs the first right and the status polls below need the second.
    service_handle_t handles(SERVICE_START | SERVICE_QUERY_STATUS);
    std::cout << "Starting Lumivane..." << std::flush;
    if (!handles.service()) {
      return false;
    }

    if (!StartServiceA(handles.service(), 0, nullptr)) {
      auto code = GetLastError();
      // An already running service is no failure: the polls go ahead and the first one should find
      // it running.
      if (code != ERROR_SERVICE_ALREADY_RUNNING) {
        BOOST_LOG(error) << "StartService() failed: " << code;
        return false;
      }
    }

    SERVICE_STATUS status {};
    for (int poll = 0; poll < start_poll_limit; ++poll) {
      // The pause comes before the query, so even a running service costs one interval.
      pause(poll_interval);
      std::cout << '.' << std::flush;

      if (!QueryServiceStatus(handles.service(), &status)) {
        auto code = GetLastError();
        BOOST_LOG(error) << "QueryServiceStatus() failed: " << code;
        return report_start_result(status);
      }
      // Leaving the pending state settles the matter, for better or worse, so polling ends here.
      if (status.dwCurrentState != SERVICE_START_PENDING) {
        return report_start_result(status);
      }
    }

    end_progress_line();
    BOOST_LOG(error) << "Lumivane is still starting after " << start_poll_limit << " seconds; giving up waiting for it";
    return false;
  }

  bool wait_for_web_ui(std::uint16_t web_ui_port, const pause_t &pause) {
    std::cout << "Waiting for Web UI to be ready..." << std::flush;
    for (int poll = 0; poll < web_ui_poll_limit; ++poll) {
      // The table is read before the pause, so an interface that already listens is reported
      // without delay. A failed read ends the wait at once, as the reader has done its own
      // retries.
      auto table = read_tcp_table();
      if (!table) {
        return false;
      }
      if (is_listening_on(*table, web_ui_port)) {
        end_progress_line();
        return true;
      }

      pause(poll_interval);
      std::cout << '.' << std::flush;
    }

    std::cout << "timed out" << std::endl;
    return false;
  }

  // Runs this same program again with administrator rights and blocks until that copy ends. True
  // says that the copy ran, not that the service started: its exit code is not read.
  bool run_elevated_service_start() {
    WCHAR program_path[MAX_PATH] {};
    GetModuleFileNameW(nullptr, program_path, MAX_PATH);

    SHELLEXECUTEINFOW request {};
    request.cbSize = sizeof(request);
    // SEE_MASK_NOCLOSEPROCESS makes the call hand back `hProcess`, which the wait below needs and
    // this function must close.
    request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NO_CONSOLE;
    request.lpVerb = LV_WIDE("runas");
    request.lpFile = program_path;
    request.lpParameters = LV_WIDE("--shortcut-admin");
    request.nShow = SW_SHOWNORMAL;
    // A user who declines the elevation prompt also ends up here.
    if (!ShellExecuteExW(&request)) {
      auto code = GetLastError();
      BOOST_LOG(error) << "Failed executing shell command: " << code << '\n';
      return false;
    }

    WaitForSingleObject(request.hProcess, INFINITE);
    CloseHandle(request.hProcess);
    return true;
  }

  // A missing key, a missing value, a value that is not a DWORD and a zero all read as disabled.
  bool gfe_streaming_enabled() {
    DWORD enabled = 0;
    DWORD size = sizeof(enabled);
    auto status = RegGetValueW(HKEY_LOCAL_MACHINE, LV_WIDE("SOFTWARE\\NVIDIA Corporation\\NvStream"), LV_WIDE("EnableStreaming"),
                               RRF_RT_REG_DWORD, nullptr, &enabled, &size);
    return status == ERROR_SUCCESS && enabled != 0;
  }
}  // namespace platf
