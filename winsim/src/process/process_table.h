/**
 * @file winsim/src/process/process_table.h
 * @brief The real processes behind process handles: their exit codes, the
 *        process groups the substitute created, and collecting ended ones.
 *
 * Every process the substitute starts leads or joins a process group that
 * the table knows. The host is a child subreaper, so processes orphaned in
 * those groups become its children; the table collects every ended child of
 * a known group, recording the exit code of the ones it started. Processes
 * that have ended are never counted as active.
 */
#pragma once

#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

#include <windows.h>

#include "sync/waitable.h"

namespace winsim::process {

  /// One process the substitute started.
  struct process_record_t {
    pid_t pid;
    pid_t pgid;
    /// Whether it shows a console window.
    bool windowed = false;
    bool ended = false;
    DWORD exit_code = STILL_ACTIVE;
    /// Set by TerminateProcess or TerminateJobObject: the exit code of a
    /// process that their signal ends.
    DWORD termination_code = 0;
    bool terminated = false;
  };

  /// A process handle.
  class process_object_t: public sync::waitable_object_t {
  public:
    explicit process_object_t(std::shared_ptr<process_record_t> record):
        record {std::move(record)} {
    }

    DWORD wait(DWORD timeout_ms) override;

    const std::shared_ptr<process_record_t> record;
  };

  /// A thread handle of a started process's main thread.
  class thread_object_t: public core::kernel_object_t {
  public:
    explicit thread_object_t(pid_t thread_id):
        thread_id {thread_id} {
    }

    const pid_t thread_id;
  };

  /// An active process of a known group.
  struct live_process_t {
    pid_t pid;
    pid_t pgid;
  };

  /// The lock held while starting a process, so that it is recorded before
  /// anything can collect it.
  std::unique_lock<std::mutex> lock_process_table();

  /// Makes the host a child subreaper (once).
  void become_subreaper();

  /// Records a process started while the table lock is held. `pgid` is the
  /// group it was put in; `windowed` whether it shows a console window. The
  /// processes it starts in turn show one when the first process of their
  /// group does.
  std::shared_ptr<process_record_t> record_started(const std::unique_lock<std::mutex> &lock, pid_t pid, pid_t pgid, bool windowed);

  /// True while some process (ended or not, not yet collected) is in the group.
  bool group_exists(pid_t pgid);

  /// The started process of that id, if it has not been collected yet.
  std::shared_ptr<process_record_t> find_started(pid_t pid);

  /// Brings the record up to date: collects the process when it has ended.
  void refresh(process_record_t &record);

  /// The record's exit code now (STILL_ACTIVE while it runs).
  DWORD current_exit_code(process_record_t &record);

  /// Sends SIGKILL to a started process that runs, recording `exit_code` as
  /// what it ends with. False when it has already ended.
  bool terminate_started(process_record_t &record, DWORD exit_code);

  /// Sends SIGKILL to every process of the groups, recording `exit_code` for
  /// the started ones.
  void terminate_groups(const std::vector<pid_t> &pgids, DWORD exit_code);

  /// The active processes in the groups, ascending by id; ended ones are
  /// collected first.
  std::vector<live_process_t> live_processes(const std::vector<pid_t> &pgids);

  /// The active processes that show console windows, ascending.
  std::vector<pid_t> windowed_processes();

  /// Whether the process is active and shows a console window.
  bool has_window(pid_t pid);

  /// Waits up to `timeout_ms` (INFINITE: without limit) for any process to
  /// end, without collecting it. True once it has ended or is gone.
  bool wait_until_ended(pid_t pid, DWORD timeout_ms);

}  // namespace winsim::process
