/**
 * @file src/platform/windows/process/process_group.cpp
 * @brief Child processes and process groups (job objects): watching them,
 *        asking them to close and ending them.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include <windows.h>
#include <winuser.h>

#include "src/core/logging.h"
#include "src/platform/process.h"

namespace platf {
  namespace {
    // The two DWORD counters in front of the id array.
    constexpr DWORD id_list_header_size = 2 * sizeof(DWORD);
    // Ids are stored pointer-sized, although a process id fits a DWORD.
    constexpr DWORD id_list_entry_size = sizeof(ULONG_PTR);
    /** Processes may keep appearing while the list is read; the query is repeated this often at most. */
    constexpr int id_list_attempts = 8;

    // Matches the calloc in allocate_id_list; the default deleter would call delete on that
    // memory.
    struct free_deleter_t {
      void operator()(void *block) const {
        std::free(block);
      }
    };

    using id_list_t = std::unique_ptr<JOBOBJECT_BASIC_PROCESS_ID_LIST, free_deleter_t>;

    // Takes a size in bytes, because the structure ends in an array of variable length. Zeroed
    // memory keeps the counters readable even if a query writes nothing; the result is null when
    // memory runs out.
    id_list_t allocate_id_list(DWORD size) {
      return id_list_t {static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(std::calloc(1, size))};
    }

    /** What the window enumeration of `ask_group_to_exit` works with. */
    struct close_context_t {
      // A set, since the callback looks up the owner of every top-level window on the desktop.
      std::set<DWORD> process_ids;
      // Becomes true once at least one WM_CLOSE has been sent, and is what ask_group_to_exit
      // returns.
      bool sent = false;
    };

    /** Called for every top-level window: sends WM_CLOSE to the windows of the group's processes. */
    BOOL CALLBACK close_windows_of_pids(HWND window, LPARAM parameter) {
      auto &context = *reinterpret_cast<close_context_t *>(parameter);
      DWORD process_id = 0;
      if (!GetWindowThreadProcessId(window, &process_id) || !context.process_ids.contains(process_id)) {
        // TRUE continues the enumeration; FALSE would stop it before later windows are seen.
        return TRUE;
      }
      // SendNotifyMessageW doesn't wait for a window of another thread to handle the message, so a
      // hung program can't block the caller. Success means the message was sent, not that the
      // window closed.
      if (SendNotifyMessageW(window, WM_CLOSE, 0, 0)) {
        BOOST_LOG(debug) << "Sent WM_CLOSE to PID: " << process_id;
        context.sent = true;
      } else {
        BOOST_LOG(warning) << "Failed to send WM_CLOSE to PID [" << process_id << "]: " << GetLastError();
      }
      return TRUE;
    }

    /** The ids of the job's processes; empty (after a warning) when they cannot be read. */
    id_list_t read_process_ids(HANDLE job) {
      // Starts with room for one id and grows only when the job holds more.
      DWORD size = id_list_header_size + id_list_entry_size;
      auto list = allocate_id_list(size);
      // The loop also ends when an allocation fails, with null as the result.
      for (int attempt = 1; list; ++attempt) {
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list.get(), size, nullptr)) {
          return list;
        }
        const auto error = GetLastError();
        // Only ERROR_MORE_DATA is worth another try; other errors, and the eighth failed attempt,
        // give up.
        if (error != ERROR_MORE_DATA || attempt == id_list_attempts) {
          BOOST_LOG(warning) << "Failed to enumerate processes in group: " << error;
          return nullptr;
        }
        // The partial answer gives the count: size for all of them (and one more, should another appear).
        size = id_list_header_size + (list->NumberOfAssignedProcesses + 1) * id_list_entry_size;
        list = allocate_id_list(size);
      }
      return nullptr;
    }
  }  // namespace

  // True when the group is already empty or at least one window was sent WM_CLOSE; false when the
  // ids can't be read or no window took the message, as with windowless programs. It doesn't wait
  // for anything to exit: follow up with group_has_running, and terminate for what remains.
  bool ask_group_to_exit(native_handle_t job) {
    const auto list = read_process_ids(job);
    if (!list) {
      return false;
    }
    if (list->NumberOfProcessIdsInList == 0) {
      return true;
    }

    close_context_t context;
    // The ids are reached by byte offset and copied out with memcpy, since the array is declared
    // with a single element but holds as many as were read.
    const auto *ids = reinterpret_cast<const BYTE *>(list.get()) + id_list_header_size;
    for (DWORD index = 0; index < list->NumberOfProcessIdsInList; ++index) {
      ULONG_PTR id;
      std::memcpy(&id, ids + index * id_list_entry_size, sizeof(id));
      context.process_ids.insert(static_cast<DWORD>(id));
    }
    // EnumWindows calls back before it returns, so passing the address of a local is fine.
    EnumWindows(close_windows_of_pids, reinterpret_cast<LPARAM>(&context));
    return context.sent;
  }

  // Counts the processes active in the job now. A failed query is logged and also gives false.
  bool group_has_running(native_handle_t job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting {};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting), nullptr)) {
      BOOST_LOG(error) << "Failed to get job accounting info: " << GetLastError();
      return false;
    }
    return accounting.ActiveProcesses != 0;
  }

  // Takes ownership of the process handle, which detach closes later; the caller must not close it
  // as well.
  child_t::child_t(native_handle_t process, std::uint32_t process_id):
      process_ {process},
      process_id_ {process_id} {
  }

  child_t::~child_t() {
    detach();
  }

  // The source gives up its handle, so only one object closes it. It keeps its process id and exit
  // status but is no longer valid.
  child_t::child_t(child_t &&other) noexcept:
      process_ {std::exchange(other.process_, nullptr)},
      process_id_ {other.process_id_},
      exit_status_ {other.exit_status_} {
  }

  child_t &child_t::operator=(child_t &&other) noexcept {
    if (this != &other) {
      // Closes the handle held so far before taking over the new one; the self-assignment check
      // keeps this from closing the very handle being moved.
      detach();
      process_ = std::exchange(other.process_, nullptr);
      process_id_ = other.process_id_;
      exit_status_ = other.exit_status_;
    }
    return *this;
  }

  bool child_t::valid() const {
    // Windows functions signal "no handle" either as null or as INVALID_HANDLE_VALUE, so both are
    // ruled out.
    return process_ && process_ != INVALID_HANDLE_VALUE;
  }

  // Polls without blocking and stores the exit status once the process has ended. False can also
  // mean an invalid child, with error untouched, or a failed query, with error set.
  bool child_t::running(std::error_code &error) {
    if (!valid()) {
      return false;
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process_, &exit_code)) {
      error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return false;
    }
    if (exit_code == STILL_ACTIVE) {
      return true;
    }
    exit_status_ = static_cast<int>(exit_code);
    return false;
  }

  // Blocks without a time limit until the process ends, then stores its exit status. Unlike
  // running, it reports an invalid child as an error; on failure the stored status stays as it
  // was.
  void child_t::wait(std::error_code &error) {
    if (!valid()) {
      error = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    DWORD exit_code = 0;
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &exit_code)) {
      error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return;
    }
    exit_status_ = static_cast<int>(exit_code);
  }

  // Gives up the handle without ending the process. Calling it again does nothing, because
  // process_ is null by then.
  void child_t::detach() {
    if (valid()) {
      CloseHandle(process_);
    }
    process_ = nullptr;
  }

  // Builds the job and its completion port step by step. On a failure the local group's destructor
  // closes the handles opened so far, and the caller gets an empty group.
  process_group_t process_group_t::create() {
    process_group_t group;
    group.job_ = CreateJobObjectW(nullptr, nullptr);
    if (!group.job_) {
      BOOST_LOG(error) << "CreateJobObjectW() failed: " << GetLastError();
      return {};
    }

    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    // The current limits are read first because setting them replaces the whole structure; only
    // the breakaway flag is added.
    if (!QueryInformationJobObject(group.job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr)) {
      BOOST_LOG(error) << "QueryInformationJobObject() failed: " << GetLastError();
      return {};
    }
    // Processes may leave the group; closing its handle ends nothing.
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(group.job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      BOOST_LOG(error) << "SetInformationJobObject() failed: " << GetLastError();
      return {};
    }

    group.port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!group.port_) {
      BOOST_LOG(error) << "CreateIoCompletionPort() failed: " << GetLastError();
      return {};
    }
    // The job handle serves as the completion key, so messages arriving at the port can be matched
    // to this job.
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association {group.job_, group.port_};
    if (!SetInformationJobObject(group.job_, JobObjectAssociateCompletionPortInformation, &association, sizeof(association))) {
      BOOST_LOG(error) << "SetInformationJobObject() failed: " << GetLastError();
      return {};
    }
    return group;
  }

  process_group_t::~process_group_t() {
    close();
  }

  // attached_ is copied, not cleared, but the source no longer has a job, so its close can't end
  // the processes.
  process_group_t::process_group_t(process_group_t &&other) noexcept:
      job_ {std::exchange(other.job_, nullptr)},
      port_ {std::exchange(other.port_, nullptr)},
      attached_ {other.attached_} {
  }

  process_group_t &process_group_t::operator=(process_group_t &&other) noexcept {
    if (this != &other) {
      close();
      job_ = std::exchange(other.job_, nullptr);
      port_ = std::exchange(other.port_, nullptr);
      attached_ = other.attached_;
    }
    return *this;
  }

  // Ends every process in the job at once with exit code 1, giving them no chance to save;
  // ask_group_to_exit is the gentle way.
  void process_group_t::terminate() {
    if (job_) {
      TerminateJobObject(job_, 1);
    }
  }

  void process_group_t::close() {
    // Termination has to come first, as it needs the job handle. Without attached_ the processes
    // outlive the group object.
    if (attached_) {
      terminate();
    }
    if (port_) {
      CloseHandle(port_);
      // Cleared after closing, so a second close, such as the destructor's after an explicit one,
      // does nothing.
      port_ = nullptr;
    }
    if (job_) {
      CloseHandle(job_);
      job_ = nullptr;
    }
  }
}  // namespace platf
