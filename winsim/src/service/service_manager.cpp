/**
 * @file winsim/src/service/service_manager.cpp
 * @brief The service control manager model.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "core/failures.h"
#include "core/handles.h"

#include <errhandlingapi.h>
#include <handleapi.h>
#include <winerror.h>
#include <winsim/service.h>
#include <winsvc.h>

namespace winsim::service {
  namespace {
    // Models services as scripts: each installed service holds a state that moves on as it is
    // queried after a start. Handles are objects that carry a folded service name and an access
    // mask, not a pointer to the service, so each start or query looks the service up again
    // through checked_service. One mutex guards the services and the handle count. The handle
    // objects lock that mutex when they are built and destroyed, so neither may happen while it is
    // held.
    constexpr DWORD error_service_does_not_exist = 1060;

    struct installed_service_t {
      service_t script;
      std::size_t states_reported = 0;  ///< of `states_after_start`, since the last start
      bool started = false;
      int start_count = 0;
    };

    void remove_services();

    struct manager_state_t {
      std::mutex mutex;
      std::map<std::string, installed_service_t> services;  ///< by lower-case name
      // Counts living sc_object_t objects; their constructor and destructor keep it in step.
      int open_handles = 0;

      manager_state_t() {
        core::register_reset(remove_services);
      }
    };

    manager_state_t &manager_state() {
      static manager_state_t state;
      return state;
    }

    /// Open handles stay valid.
    void remove_services() {
      auto &state = manager_state();
      std::lock_guard lock {state.mutex};
      // The handle count stays, since handles opened earlier still lower it when they go. Using
      // such a service handle then fails with error_service_does_not_exist until the name is
      // installed again.
      state.services.clear();
    }

    std::string folded(std::string name) {
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
      return name;
    }

    /// A manager or service handle: the service's folded name (empty for the
    /// manager) and the access it was opened for.
    class sc_object_t: public core::kernel_object_t {
    public:
      // Locks the manager's non-recursive mutex, so creating a handle with that mutex held would
      // deadlock.
      sc_object_t(std::string service_name, DWORD granted_access):
          name {std::move(service_name)},
          access {granted_access} {
        auto &state = manager_state();
        std::lock_guard lock {state.mutex};
        ++state.open_handles;
      }

      // Runs when the last shared_ptr goes, which may be in a call still using the object after
      // another thread closed the handle.
      ~sc_object_t() override {
        auto &state = manager_state();
        std::lock_guard lock {state.mutex};
        --state.open_handles;
      }

      // Both members are const, so they can be read without the mutex.
      const std::string name;
      const DWORD access;
    };

    SC_HANDLE open_sc_handle(std::string name, DWORD access) {
      return reinterpret_cast<SC_HANDLE>(core::open_handle(std::make_shared<sc_object_t>(std::move(name), access)));
    }

    std::shared_ptr<sc_object_t> find_sc_object(SC_HANDLE handle) {
      return core::find_handle_as<sc_object_t>(reinterpret_cast<HANDLE>(handle));
    }

    /// The service behind a handle opened with `needed` access, or null after setting the error.
    installed_service_t *checked_service(manager_state_t &state, const sc_object_t *object, DWORD needed) {
      // An empty name marks a manager handle, which has no service behind it.
      if (!object || object->name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      // Each needed bit must be present: a handle opened with SERVICE_QUERY_STATUS (0x4) has 0x4 &
      // 0x10 = 0 for SERVICE_START and is denied.
      if ((object->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
      auto found = state.services.find(object->name);
      if (found == state.services.end()) {
        SetLastError(error_service_does_not_exist);
        return nullptr;
      }
      // Points into the map, so the caller must hold the mutex for as long as it uses the result.
      return &found->second;
    }

    /// A status query advances a started service through its script.
    DWORD next_state(installed_service_t &service) {
      const auto &states = service.script.states_after_start;
      // With states {SERVICE_START_PENDING, SERVICE_RUNNING}, the first query after a start gives
      // the former, the second the latter, and later ones repeat SERVICE_RUNNING. An empty list
      // leaves the state StartServiceA set.
      if (service.started && service.states_reported < states.size()) {
        service.script.state = states[service.states_reported++];
      }
      return service.script.state;
    }
  }  // namespace

  void install(const std::string &name, service_t service) {
    auto &state = manager_state();
    std::lock_guard lock {state.mutex};
    // Installing a name again replaces the entry, which also zeroes its start count and script
    // position.
    state.services[folded(name)] = installed_service_t {std::move(service)};
  }

  void set_state(const std::string &name, DWORD new_state) {
    auto &state = manager_state();
    std::lock_guard lock {state.mutex};
    auto found = state.services.find(folded(name));
    if (found != state.services.end()) {
      found->second.script.state = new_state;
      // Ends the running script; otherwise the next status query could overwrite the state just
      // set. An unknown name is ignored.
      found->second.started = false;
    }
  }

  DWORD state(const std::string &name) {
    auto &state = manager_state();
    std::lock_guard lock {state.mutex};
    auto found = state.services.find(folded(name));
    // 0 means not installed, as the SERVICE_* states start at 1. Unlike QueryServiceStatus,
    // reading here does not advance the script.
    return found == state.services.end() ? 0 : found->second.script.state;
  }

  int start_count(const std::string &name) {
    auto &state = manager_state();
    std::lock_guard lock {state.mutex};
    auto found = state.services.find(folded(name));
    return found == state.services.end() ? 0 : found->second.start_count;
  }

  int open_handle_count() {
    auto &state = manager_state();
    std::lock_guard lock {state.mutex};
    return state.open_handles;
  }
}  // namespace winsim::service

using namespace winsim::service;

extern "C" SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName || lpDatabaseName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Asked for after the argument check, so a call with bad arguments returns before reaching
  // take_failure.
  if (auto error = winsim::core::take_failure("OpenSCManagerA")) {
    SetLastError(error);
    return nullptr;
  }
  return open_sc_handle({}, dwDesiredAccess);
}

extern "C" SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  auto manager = find_sc_object(hSCManager);
  // The handle must be a manager's, that is, have an empty name. A service handle gives
  // ERROR_INVALID_PARAMETER, an unknown one ERROR_INVALID_HANDLE.
  if (!manager || !manager->name.empty() || !lpServiceName) {
    SetLastError(manager ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }

  if (auto error = winsim::core::take_failure("OpenServiceA")) {
    SetLastError(error);
    return nullptr;
  }
  auto name = folded(lpServiceName);
  {
    // The block ends the lock before open_sc_handle, whose new object takes the same mutex.
    auto &state = manager_state();
    std::lock_guard lock {state.mutex};
    if (!state.services.contains(name)) {
      SetLastError(error_service_does_not_exist);
      return nullptr;
    }
  }
  return open_sc_handle(std::move(name), dwDesiredAccess);
}

extern "C" BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD, LPCSTR *) {
  // Declared before the lock so that it is destroyed after the unlock; its destructor may need the
  // mutex.
  auto object = find_sc_object(hService);
  auto &state = manager_state();
  std::lock_guard lock {state.mutex};
  auto service = checked_service(state, object.get(), SERVICE_START);
  if (!service) {
    return FALSE;
  }

  // Counts attempts that pass the handle checks, including those that fail below.
  ++service->start_count;
  DWORD error = winsim::core::take_failure("StartServiceA");
  // A failure from take_failure takes precedence over the already-running error.
  if (!error && service->script.state == SERVICE_RUNNING) {
    error = ERROR_SERVICE_ALREADY_RUNNING;
  }
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  // Rewinds the script, so a successful start replays the states from the first one. A failed
  // start returns earlier and leaves the script where it was.
  service->script.state = SERVICE_START_PENDING;
  service->started = true;
  service->states_reported = 0;
  return TRUE;
}

extern "C" BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  auto object = find_sc_object(hService);
  auto &state = manager_state();
  std::lock_guard lock {state.mutex};
  auto service = checked_service(state, object.get(), SERVICE_QUERY_STATUS);
  if (!service) {
    return FALSE;
  }
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto error = winsim::core::take_failure("QueryServiceStatus")) {
    SetLastError(error);
    return FALSE;
  }

  *lpServiceStatus = SERVICE_STATUS {};
  lpServiceStatus->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Reached after the checks, so a failed query uses up no scripted state.
  lpServiceStatus->dwCurrentState = next_state(*service);
  lpServiceStatus->dwWin32ExitCode = service->script.exit_code;
  return TRUE;
}

extern "C" BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  // Keeps handles of other kinds from being closed through this function.
  if (!find_sc_object(hSCObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(reinterpret_cast<HANDLE>(hSCObject));
}
