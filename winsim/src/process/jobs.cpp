/**
 * @file winsim/src/process/jobs.cpp
 * @brief Job objects and I/O completion ports.
 */
#include "process/jobs.h"

#include <algorithm>
#include <cstring>

#include <errhandlingapi.h>
#include <handleapi.h>
#include <ioapiset.h>
#include <jobapi2.h>
#include <winerror.h>

#include "process/model.h"
#include "process/process_table.h"

namespace winsim::process {
  namespace {
    /// A completion port: only ever associated, never posted to.
    class completion_port_t: public core::kernel_object_t {};

    // Called before any argument check, so an injected failure wins over the other errors. True
    // means the last error is already set and the caller only has to return its own failure value.
    bool fail_if_due(const char *function) {
      if (auto error = winsim::core::take_failure(function)) {
        SetLastError(error);
        return true;
      }
      return false;
    }

    // The shared pointer keeps the job alive for the length of a call, even if another thread
    // closes the handle meanwhile.
    std::shared_ptr<job_object_t> find_job(HANDLE handle) {
      return core::find_handle_as<job_object_t>(handle);
    }

    // The two counts have different sources: the total counts add_process calls, while the active
    // count comes from scanning the job's groups. If one started process forks two children that
    // stay in its group, the total is 1 and the active count 3.
    BOOL query_accounting(job_object_t &job, LPVOID information, DWORD length, LPDWORD returned) {
      // A longer buffer is accepted here, unlike in query_limits, which wants the exact size.
      if (length < sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION)) {
        return fail(ERROR_BAD_LENGTH);
      }
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting {};
      accounting.TotalProcesses = job.total_processes();
      accounting.ActiveProcesses = static_cast<DWORD>(live_processes(job.groups()).size());
      // Copied bytewise, so the caller's buffer needs no particular alignment.
      std::memcpy(information, &accounting, sizeof(accounting));
      if (returned) {
        *returned = sizeof(accounting);
      }
      return TRUE;
    }

    // Writes as many ids as fit. On a 64-bit build the header and each id take 8 bytes, so with
    // three live processes and a length of 24 the counts are 3 assigned and 2 listed, and the call
    // fails with ERROR_MORE_DATA.
    BOOL query_process_ids(job_object_t &job, LPVOID information, DWORD length, LPDWORD returned) {
      constexpr DWORD header_size = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
      constexpr DWORD id_size = sizeof(ULONG_PTR);
      if (length < header_size) {
        return fail(ERROR_BAD_LENGTH);
      }
      const auto processes = live_processes(job.groups());
      const auto assigned = static_cast<DWORD>(processes.size());
      // The check of the header size above keeps this unsigned subtraction from wrapping round. A
      // buffer of just the header lists no ids but still reports how many there are.
      const auto listed = std::min<DWORD>(assigned, (length - header_size) / id_size);

      auto *bytes = static_cast<BYTE *>(information);
      std::memcpy(bytes, &assigned, sizeof(DWORD));
      std::memcpy(bytes + sizeof(DWORD), &listed, sizeof(DWORD));
      for (DWORD index = 0; index < listed; ++index) {
        const auto id = static_cast<ULONG_PTR>(processes[index].pid);
        std::memcpy(bytes + header_size + index * id_size, &id, id_size);
      }
      if (returned) {
        *returned = header_size + listed * id_size;
      }
      // The counts and the ids that fitted are already written when this fails, so the caller can
      // size a larger buffer from them.
      return listed < assigned ? fail(ERROR_MORE_DATA) : TRUE;
    }

    // Only the flags are kept by the job; the other limits read back as zero, whatever was set.
    BOOL query_limits(job_object_t &job, JOBOBJECTINFOCLASS information_class, LPVOID information, DWORD length, LPDWORD returned) {
      const DWORD size = information_class == JobObjectExtendedLimitInformation ? sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) : sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
      if (length != size) {
        return fail(ERROR_BAD_LENGTH);
      }
      std::memset(information, 0, size);
      const auto flags = job.limit_flags();
      // The extended structure begins with the basic one, so the same offset finds the flags in
      // both.
      std::memcpy(static_cast<BYTE *>(information) + offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags), &flags, sizeof(flags));
      if (returned) {
        *returned = size;
      }
      return TRUE;
    }
  }  // namespace

  // Groups are tried in the order they were added. Vanished ones are skipped but stay in the list:
  // with groups 500 and 600 and only 600 still existing, the result is 600.
  pid_t job_object_t::group_to_join() {
    std::lock_guard lock {mutex_};
    for (auto pgid : groups_) {
      if (group_exists(pgid)) {
        return pgid;
      }
    }
    return 0;
  }

  // Each call counts a process, but a group is listed once: two processes in group 500 give a
  // total of 2 and a single entry.
  void job_object_t::add_process(pid_t pgid) {
    std::lock_guard lock {mutex_};
    ++total_processes_;
    if (std::find(groups_.begin(), groups_.end(), pgid) == groups_.end()) {
      groups_.push_back(pgid);
    }
  }

  // Returns a copy, so callers can scan or signal the groups without holding the job's mutex.
  std::vector<pid_t> job_object_t::groups() {
    std::lock_guard lock {mutex_};
    return groups_;
  }

  DWORD job_object_t::total_processes() {
    std::lock_guard lock {mutex_};
    return total_processes_;
  }

  DWORD job_object_t::limit_flags() {
    std::lock_guard lock {mutex_};
    return limit_flags_;
  }

  void job_object_t::set_limit_flags(DWORD flags) {
    std::lock_guard lock {mutex_};
    limit_flags_ = flags;
  }

  // Replaces any earlier association; port and key change together under the lock.
  void job_object_t::associate_port(HANDLE port, PVOID key) {
    std::lock_guard lock {mutex_};
    port_ = port;
    completion_key_ = key;
  }

  // An invalid handle and a job with no live process both give an empty list. Processes that the
  // started ones forked into the job's groups are included.
  std::vector<DWORD> job_processes(HANDLE job) {
    std::vector<DWORD> ids;
    if (auto found = find_job(job)) {
      for (const auto &process : live_processes(found->groups())) {
        ids.push_back(static_cast<DWORD>(process.pid));
      }
    }
    return ids;
  }
}  // namespace winsim::process

using namespace winsim::process;

// Names and security descriptors are not modelled, so a call that asks for either is refused
// instead of quietly losing the request.
extern "C" HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCWSTR lpName) {
  if (fail_if_due("CreateJobObjectW")) {
    return nullptr;
  }
  if (lpName || (lpJobAttributes && lpJobAttributes->lpSecurityDescriptor)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return winsim::core::open_handle(std::make_shared<job_object_t>());
}

// Checks run in a fixed order: injected failure, handle, null pointer, class, then length.
// Whichever fails first decides the last error, and the job changes only after all have passed.
extern "C" BOOL WINAPI SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass, LPVOID lpJobObjectInformation, DWORD cbJobObjectInformationLength) {
  if (fail_if_due("SetInformationJobObject")) {
    return FALSE;
  }
  auto job = find_job(hJob);
  if (!job) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!lpJobObjectInformation) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  switch (JobObjectInformationClass) {
    case JobObjectBasicLimitInformation:
    case JobObjectExtendedLimitInformation:
      {
        const DWORD size = JobObjectInformationClass == JobObjectExtendedLimitInformation ? sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) : sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
        if (cbJobObjectInformationLength != size) {
          return fail(ERROR_BAD_LENGTH);
        }
        DWORD flags;
        // LimitFlags is the one field taken over, copied bytewise from an offset that both
        // structures share.
        std::memcpy(&flags, static_cast<BYTE *>(lpJobObjectInformation) + offsetof(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags), sizeof(flags));
        job->set_limit_flags(flags);
        return TRUE;
      }
    case JobObjectAssociateCompletionPortInformation:
      {
        if (cbJobObjectInformationLength != sizeof(JOBOBJECT_ASSOCIATE_COMPLETION_PORT)) {
          return fail(ERROR_BAD_LENGTH);
        }
        JOBOBJECT_ASSOCIATE_COMPLETION_PORT association;
        std::memcpy(&association, lpJobObjectInformation, sizeof(association));
        // Looked up before the job is touched, so a failing call leaves the former association in
        // place.
        if (!winsim::core::find_handle(association.CompletionPort)) {
          return fail(ERROR_INVALID_HANDLE);
        }
        job->associate_port(association.CompletionPort, association.CompletionKey);
        return TRUE;
      }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

extern "C" BOOL WINAPI QueryInformationJobObject(
  HANDLE hJob,
  JOBOBJECTINFOCLASS JobObjectInformationClass,
  LPVOID lpJobObjectInformation,
  DWORD cbJobObjectInformationLength,
  LPDWORD lpReturnLength
) {
  if (fail_if_due("QueryInformationJobObject")) {
    return FALSE;
  }
  auto job = find_job(hJob);
  if (!job) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!lpJobObjectInformation) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  switch (JobObjectInformationClass) {
    case JobObjectBasicAccountingInformation:
      return query_accounting(*job, lpJobObjectInformation, cbJobObjectInformationLength, lpReturnLength);
    case JobObjectBasicProcessIdList:
      return query_process_ids(*job, lpJobObjectInformation, cbJobObjectInformationLength, lpReturnLength);
    // The class is passed on because it decides which structure size query_limits demands.
    case JobObjectBasicLimitInformation:
    case JobObjectExtendedLimitInformation:
      return query_limits(*job, JobObjectInformationClass, lpJobObjectInformation, cbJobObjectInformationLength, lpReturnLength);
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

// Sends SIGKILL to the job's groups and returns without waiting for them to end. The exit code is
// noted on the started processes still in the table, which report it once they are collected. A
// job that has no groups succeeds as well.
extern "C" BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode) {
  if (fail_if_due("TerminateJobObject")) {
    return FALSE;
  }
  auto job = find_job(hJob);
  if (!job) {
    return fail(ERROR_INVALID_HANDLE);
  }
  terminate_groups(job->groups(), uExitCode);
  return TRUE;
}

// Only the form that creates a new, unattached port is supported; tying a file to a port or
// passing an existing one is refused. The key and the thread count are ignored.
extern "C" HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR, DWORD) {
  if (fail_if_due("CreateIoCompletionPort")) {
    return nullptr;
  }
  if (FileHandle != INVALID_HANDLE_VALUE || ExistingCompletionPort) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return winsim::core::open_handle(std::make_shared<completion_port_t>());
}
