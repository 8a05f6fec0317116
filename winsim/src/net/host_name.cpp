/**
 * @file winsim/src/net/host_name.cpp
 * @brief Windows Sockets' start-up count, GetHostNameW and Windows Sockets'
 *        last error.
 */
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include "core/failures.h"
#include "strings/utf.h"

#include <errhandlingapi.h>
#include <minwindef.h>
#include <winsim/net.h>
#include <winsock2.h>

namespace {
  // Models the Windows Sockets start-up count, the last error and the host name query. Start-up
  // and clean-up raise and lower one atomic counter, and GetHostNameW gives no name while it is
  // zero. The name is a test's setting if there is one, else the machine's, and is converted to
  // UTF-16 before it is copied out. The setting has its own mutex and a reset registered on first
  // use, which leaves the counter as it is.
  void use_machine_host_name();

  /// Uses of Windows Sockets started and not cleaned up, process-wide.
  /// Constant-initialised, so it is right for static initialisers too.
  constinit std::atomic<int> winsock_uses {0};

  struct host_name_control_t {
    std::mutex mutex;
    std::optional<std::string> name;

    host_name_control_t() {
      winsim::core::register_reset(use_machine_host_name);
    }
  };

  host_name_control_t &host_name_control() {
    static host_name_control_t control;
    return control;
  }

  void use_machine_host_name() {
    auto &control = host_name_control();
    std::lock_guard lock {control.mutex};
    control.name.reset();
  }

  int fail(int wsa_error) {
    WSASetLastError(wsa_error);
    return SOCKET_ERROR;
  }

  std::optional<std::string> machine_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The call is given one byte less than the array, so the last byte stays zero and the text is
    // terminated.
    if (gethostname(name, sizeof(name) - 1) != 0) {
      return std::nullopt;
    }
    return std::string {name};
  }
}  // namespace

namespace winsim::net {
  void set_host_name(std::string name) {
    auto &control = host_name_control();
    std::lock_guard lock {control.mutex};
    control.name = std::move(name);
  }
}  // namespace winsim::net

extern "C" int WSAAPI WSAStartup(WORD, LPWSADATA lpWSAData) {
  if (!lpWSAData) {
    return WSAEFAULT;
  }
  *lpWSAData = {};
  lpWSAData->wVersion = MAKEWORD(2, 2);
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  ++winsock_uses;
  return 0;
}

extern "C" int WSAAPI WSACleanup(void) {
  int uses = winsock_uses.load();
  // A failed exchange reloads uses, so the loop ends either with the count at zero or with uses
  // holding the value before the decrement: from a count of 1, uses stays 1 and the result is 0.
  while (uses > 0 && !winsock_uses.compare_exchange_weak(uses, uses - 1)) {
  }
  return uses > 0 ? 0 : fail(WSANOTINITIALISED);
}

extern "C" int WSAAPI WSAGetLastError(void) {
  // Shares one value with GetLastError, so either API overwrites the other's error.
  return static_cast<int>(GetLastError());
}

extern "C" void WSAAPI WSASetLastError(int iError) {
  SetLastError(static_cast<DWORD>(iError));
}

extern "C" int WSAAPI GetHostNameW(PWSTR name, int namelen) {
  if (auto error = winsim::core::take_failure("GetHostNameW")) {
    return fail(static_cast<int>(error));
  }
  if (winsock_uses.load() == 0) {
    return fail(WSANOTINITIALISED);
  }
  std::optional<std::string> host_name;
  {
    auto &control = host_name_control();
    std::lock_guard lock {control.mutex};
    host_name = control.name ? control.name : machine_host_name();
  }
  if (!host_name) {
    return fail(WSAENETDOWN);
  }
  auto wide = winsim::strings::to_utf16(*host_name);
  // Tests the sign before the cast, which would turn a negative length into a huge one. The length
  // counts UTF-16 units with the terminator: "host" needs 5.
  if (!name || namelen <= 0 || wide.size() + 1 > static_cast<std::size_t>(namelen)) {
    return fail(WSAEFAULT);
  }
  std::copy(wide.begin(), wide.end(), name);
  name[wide.size()] = u'\0';
  return 0;
}
