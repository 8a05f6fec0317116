/**
 * @file winsim/src/process/jobs.h
 * @brief Job objects as sets of process groups.
 */
#pragma once

#include <mutex>
#include <sys/types.h>
#include <vector>

#include <windows.h>

#include "core/handles.h"

namespace winsim::process {

  class job_object_t: public core::kernel_object_t {
  public:
    /// The group a new process of the job joins: one that still exists, or
    /// 0 for a new group.
    pid_t group_to_join();

    /// Records a process started into the job, in group `pgid`.
    void add_process(pid_t pgid);

    std::vector<pid_t> groups();

    /// Processes started into the job so far.
    DWORD total_processes();

    DWORD limit_flags();
    void set_limit_flags(DWORD flags);
    void associate_port(HANDLE port, PVOID key);

  private:
    std::mutex mutex_;
    std::vector<pid_t> groups_;
    DWORD total_processes_ = 0;
    DWORD limit_flags_ = 0;
    HANDLE port_ = nullptr;
    PVOID completion_key_ = nullptr;
  };

}  // namespace winsim::process
