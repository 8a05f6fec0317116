/**
 * @file winsim/src/process/process_objects.cpp
 * @brief Opening, querying and ending started processes by handle, and the
 *        host's own shutdown parameters.
 */
#include <errhandlingapi.h>
#include <processthreadsapi.h>
#include <winbase.h>
#include <winerror.h>

#include "process/model.h"
#include "process/process_table.h"

namespace winsim::process {
  namespace {
    // Callers report an empty result as ERROR_INVALID_HANDLE. The shared pointer keeps the object
    // usable if its handle is closed during the call.
    std::shared_ptr<process_object_t> find_process(HANDLE handle) {
      return core::find_handle_as<process_object_t>(handle);
    }

  }  // namespace
}  // namespace winsim::process

using namespace winsim::process;

// Finds only processes still in the table of started ones: once a process has been collected, its
// id is refused like an unknown one. Each call makes a new object over the shared record, so all
// handles to a process see the same exit code. The access and inheritance arguments are ignored.
extern "C" HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  if (auto error = winsim::core::take_failure("OpenProcess")) {
    SetLastError(error);
    return nullptr;
  }
  auto record = find_started(static_cast<pid_t>(dwProcessId));
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return winsim::core::open_handle(std::make_shared<process_object_t>(record));
}

// Returns once SIGKILL is sent, without waiting for the end. A process that has already ended
// gives ERROR_ACCESS_DENIED and keeps its exit code.
extern "C" BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  if (auto error = winsim::core::take_failure("TerminateProcess")) {
    return fail(error);
  }
  auto process = find_process(hProcess);
  if (!process) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return terminate_started(*process->record, uExitCode) ? TRUE : fail(ERROR_ACCESS_DENIED);
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (auto error = winsim::core::take_failure("GetExitCodeProcess")) {
    return fail(error);
  }
  auto process = find_process(hProcess);
  if (!process) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!lpExitCode) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  *lpExitCode = current_exit_code(*process->record);
  return TRUE;
}

extern "C" DWORD WINAPI GetProcessId(HANDLE Process) {
  // Tested first, as a pseudo handle stands for the host, which is not looked up as a started
  // process.
  if (winsim::core::is_pseudo_handle(Process)) {
    return GetCurrentProcessId();
  }
  auto process = find_process(Process);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(process->record->pid);
}

extern "C" BOOL WINAPI SetProcessShutdownParameters(DWORD dwLevel, DWORD dwFlags) {
  if (auto error = winsim::core::take_failure("SetProcessShutdownParameters")) {
    return fail(error);
  }
  constexpr DWORD highest_application_level = 0x4FF;
  // Levels from 0 to 0x4FF pass and 0x500 is refused; any flag bit besides SHUTDOWN_NORETRY fails
  // the call.
  if (dwLevel > highest_application_level || (dwFlags & ~static_cast<DWORD>(SHUTDOWN_NORETRY)) != 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  record_shutdown_parameters({dwLevel, dwFlags});
  return TRUE;
}
