/**
 * @file winsim/include/winsim/service.h
 * @brief Test control of the service control manager model: which services
 *        exist, how a start plays out, and which calls fail.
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
    /// StartServiceA fails with this error (0: it does not).
    DWORD start_error = 0;
    /// Status queries fail with `query_error` once this many have succeeded
    /// (-1: never).
    int queries_before_error = -1;
    DWORD query_error = ERROR_ACCESS_DENIED;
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

  /// OpenSCManagerA fails with this error (0: it does not).
  void set_manager_error(DWORD error);

  /// OpenServiceA fails with this error for installed services too (0: it
  /// does not).
  void set_open_error(DWORD error);

  /// Service and manager handles opened and not yet closed.
  int open_handle_count();

  /// Removes every service and injected error. Open handles stay valid.
  void reset();

}  // namespace winsim::service
