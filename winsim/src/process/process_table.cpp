/**
 * @file winsim/src/process/process_table.cpp
 * @brief Started processes, known process groups and collecting ended
 *        children.
 */
#include "process/process_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <winsim/process.h>

namespace winsim::process {
  namespace {
    /// A started process whose status cannot be collected any more (someone
    /// else collected it) is reported with this exit code.
    constexpr DWORD lost_exit_code = 1;
    /// Linux reports a process killed by a signal; Windows code expects an
    /// exit code, so an unrequested signal gives 128 + its number, as shells do.
    constexpr DWORD signal_exit_base = 128;

    struct table_t {
      std::mutex mutex;
      /// Started processes not yet collected, by id.
      std::map<pid_t, std::shared_ptr<process_record_t>> started;
      /// Process groups the substitute created, and whether the processes
      /// that the started ones start in them show windows.
      std::map<pid_t, bool> groups;
    };

    table_t &table() {
      static table_t state;
      return state;
    }

    struct process_stat_t {
      pid_t pid;
      pid_t parent;
      pid_t pgid;
      char state;

      bool ended() const {
        return state == 'Z' || state == 'X' || state == 'x';
      }
    };

    std::optional<process_stat_t> read_stat(pid_t pid) {
      std::ifstream file {"/proc/" + std::to_string(pid) + "/stat"};
      std::string line;
      if (!std::getline(file, line)) {
        return std::nullopt;
      }
      // The command name is in parentheses and may hold any character: read after the last ')'.
      const auto name_end = line.rfind(')');
      if (name_end == std::string::npos) {
        return std::nullopt;
      }
      process_stat_t stat {pid, 0, 0, '?'};
      std::istringstream fields {line.substr(name_end + 1)};
      if (!(fields >> stat.state >> stat.parent >> stat.pgid)) {
        return std::nullopt;
      }
      return stat;
    }

    std::vector<process_stat_t> scan_processes() {
      std::vector<process_stat_t> processes;
      auto *folder = opendir("/proc");
      if (!folder) {
        return processes;
      }
      while (auto *entry = readdir(folder)) {
        pid_t pid = 0;
        const std::string_view name {entry->d_name};
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc {} || end != name.data() + name.size()) {
          continue;
        }
        if (auto stat = read_stat(pid)) {
          processes.push_back(*stat);
        }
      }
      closedir(folder);
      std::sort(processes.begin(), processes.end(), [](const auto &left, const auto &right) {
        return left.pid < right.pid;
      });
      return processes;
    }

    DWORD exit_code_of(int status, const process_record_t &record) {
      if (WIFEXITED(status)) {
        return static_cast<DWORD>(WEXITSTATUS(status));
      }
      if (record.terminated) {
        return record.termination_code;
      }
      return signal_exit_base + static_cast<DWORD>(WTERMSIG(status));
    }

    void mark_ended(table_t &state, process_record_t &record, DWORD exit_code) {
      record.ended = true;
      record.exit_code = exit_code;
      state.started.erase(record.pid);
    }

    /// Collects the process when it has ended. Call with the table locked.
    void refresh_locked(table_t &state, process_record_t &record) {
      if (record.ended) {
        return;
      }
      int status = 0;
      const auto result = waitpid(record.pid, &status, WNOHANG);
      if (result == record.pid) {
        mark_ended(state, record, exit_code_of(status, record));
      } else if (result < 0 && errno == ECHILD) {
        mark_ended(state, record, record.terminated ? record.termination_code : lost_exit_code);
      }
    }

    bool is_known_group(const table_t &state, pid_t pgid) {
      return state.groups.contains(pgid);
    }

    /// A started process shows a window as it was started; one it started
    /// shows one as the first process of its group does. Call with the table locked.
    bool shows_window(const table_t &state, const process_stat_t &process) {
      if (process.ended()) {
        return false;
      }
      if (auto started = state.started.find(process.pid); started != state.started.end()) {
        return started->second->windowed;
      }
      auto group = state.groups.find(process.pgid);
      return group != state.groups.end() && group->second;
    }

    /// Collects every ended child in a known group and forgets groups that
    /// are empty. Call with the table locked.
    void collect_ended(table_t &state, const std::vector<process_stat_t> &processes) {
      const auto host = getpid();
      std::set<pid_t> populated_groups;
      for (const auto &process : processes) {
        populated_groups.insert(process.pgid);
        if (!process.ended() || process.parent != host || !is_known_group(state, process.pgid)) {
          continue;
        }
        if (auto found = state.started.find(process.pid); found != state.started.end()) {
          auto record = found->second;
          refresh_locked(state, *record);
          continue;
        }
        // An orphan that the host inherited as subreaper: nobody wants its status.
        int status = 0;
        waitpid(process.pid, &status, WNOHANG);
      }
      std::erase_if(state.groups, [&](const auto &group) {
        return !populated_groups.contains(group.first);
      });
    }

    int pidfd_open(pid_t pid) {
      return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }

    /// Waits until the process behind the descriptor has ended; true when it has.
    bool poll_ended(int pidfd, DWORD timeout_ms) {
      pollfd descriptor {pidfd, POLLIN, 0};
      const int timeout = timeout_ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(timeout_ms, INT_MAX));
      int ready;
      do {
        ready = poll(&descriptor, 1, timeout);
      } while (ready < 0 && errno == EINTR);
      return ready > 0;
    }
  }  // namespace

  std::unique_lock<std::mutex> lock_process_table() {
    return std::unique_lock {table().mutex};
  }

  void become_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] {
      prctl(PR_SET_CHILD_SUBREAPER, 1);
    });
  }

  std::shared_ptr<process_record_t> record_started(const std::unique_lock<std::mutex> &, pid_t pid, pid_t pgid, bool windowed) {
    auto &state = table();
    auto record = std::make_shared<process_record_t>();
    record->pid = pid;
    record->pgid = pgid;
    record->windowed = windowed;
    state.started[pid] = record;
    state.groups.try_emplace(pgid, windowed);
    return record;
  }

  bool group_exists(pid_t pgid) {
    return pgid > 0 && kill(-pgid, 0) == 0;
  }

  std::shared_ptr<process_record_t> find_started(pid_t pid) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    auto found = state.started.find(pid);
    return found == state.started.end() ? nullptr : found->second;
  }

  void refresh(process_record_t &record) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    refresh_locked(state, record);
  }

  DWORD current_exit_code(process_record_t &record) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    refresh_locked(state, record);
    return record.exit_code;
  }

  bool terminate_started(process_record_t &record, DWORD exit_code) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    refresh_locked(state, record);
    if (record.ended) {
      return false;
    }
    record.terminated = true;
    record.termination_code = exit_code;
    kill(record.pid, SIGKILL);
    return true;
  }

  void terminate_groups(const std::vector<pid_t> &pgids, DWORD exit_code) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    for (auto &[pid, record] : state.started) {
      if (std::find(pgids.begin(), pgids.end(), record->pgid) != pgids.end()) {
        record->terminated = true;
        record->termination_code = exit_code;
      }
    }
    for (auto pgid : pgids) {
      if (pgid > 0) {
        kill(-pgid, SIGKILL);
      }
    }
  }

  std::vector<live_process_t> live_processes(const std::vector<pid_t> &pgids) {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    const auto processes = scan_processes();
    collect_ended(state, processes);
    std::vector<live_process_t> live;
    for (const auto &process : processes) {
      if (!process.ended() && std::find(pgids.begin(), pgids.end(), process.pgid) != pgids.end()) {
        live.push_back({process.pid, process.pgid});
      }
    }
    return live;
  }

  std::vector<pid_t> windowed_processes() {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    const auto processes = scan_processes();
    collect_ended(state, processes);
    std::vector<pid_t> windowed;
    for (const auto &process : processes) {
      if (shows_window(state, process)) {
        windowed.push_back(process.pid);
      }
    }
    return windowed;
  }

  bool has_window(pid_t pid) {
    const auto stat = read_stat(pid);
    if (!stat) {
      return false;
    }
    auto &state = table();
    std::lock_guard lock {state.mutex};
    return shows_window(state, *stat);
  }

  bool wait_until_ended(pid_t pid, DWORD timeout_ms) {
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
      return true;
    }
    const bool ended = poll_ended(pidfd, timeout_ms);
    close(pidfd);
    return ended;
  }

  DWORD process_object_t::wait(DWORD timeout_ms) {
    auto &state = table();
    int pidfd;
    {
      std::lock_guard lock {state.mutex};
      refresh_locked(state, *record);
      if (record->ended) {
        return WAIT_OBJECT_0;
      }
      // Opened under the lock: the id cannot be collected and reused meanwhile.
      pidfd = pidfd_open(record->pid);
    }
    if (pidfd >= 0) {
      poll_ended(pidfd, timeout_ms);
      close(pidfd);
    }
    std::lock_guard lock {state.mutex};
    refresh_locked(state, *record);
    return record->ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  bool wait_for_exit(DWORD process_id, std::chrono::milliseconds timeout) {
    return wait_until_ended(static_cast<pid_t>(process_id), static_cast<DWORD>(timeout.count()));
  }
}  // namespace winsim::process
