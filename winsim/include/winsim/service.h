/**
 * @file winsim/include/winsim/service.h
 * @brief Test control of the service control manager model: which services
 *        exist and how a start plays out.
 *
 * `winsim::reset_all` removes every service; open handles stay valid.
 *
 * `winsim::fail_next` makes these functions fail with the given Win32 error
 * once their arguments, handle and access are checked: OpenSCManagerA, OpenServiceA
 * (for installed services too), StartServiceA (the call still counts in
 * `start_count`) and QueryServiceStatus.
 */
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <winsvc.h>

namespace winsim::service {

  /// A service and the script of its start.
  struct service_t {
    /// The state before anyone starts it.
    DWORD state = SERVICE_STOPPED;
    /// States that successive status queries report after a start (the
    /// service is start-pending until the first); the last one stays.
    std::vector<DWORD> states_after_start {SERVICE_RUNNING};
    /// The Win32 exit code that status queries report.
    DWORD exit_code = NO_ERROR;
  };

  /// Adds or replaces a service.
  void install(const std::string &name, service_t service);

  /// Sets the current state of an installed service, as its own process
  /// would (an elevated helper that starts it, say).
  void set_state(const std::string &name, DWORD state);

  /// The current state of an installed service; 0 when there is none.
  DWORD state(const std::string &name);

  /// StartServiceA calls that reached the service, failed ones included.
  int start_count(const std::string &name);

  /// Service and manager handles opened and not yet closed.
  int open_handle_count();

}  // namespace winsim::service
