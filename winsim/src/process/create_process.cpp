/**
 * @file winsim/src/process/create_process.cpp
 * @brief CreateProcessW, CreateProcessAsUserW and the attribute lists of
 *        their start-up information, over posix_spawn.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <errhandlingapi.h>
#include <winerror.h>

#include "process/command_line.h"
#include "process/crt_files.h"
#include "process/jobs.h"
#include "process/model.h"
#include "process/process_table.h"
#include "strings/utf.h"
#include <winsim/machine.h>

namespace fs = std::filesystem;

namespace winsim::process {
  namespace {
    constexpr DWORD attribute_list_magic = 0x4154544C;
    constexpr DWORD supported_flags = DEBUG_PROCESS | DETACHED_PROCESS | CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP |
                                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_BREAKAWAY_FROM_JOB |
                                      CREATE_NO_WINDOW;

    // The value pointer is kept as given and what it points to is not copied, so the caller's
    // array must stay alive until the process has been created.
    struct attribute_t {
      DWORD_PTR attribute;
      PVOID value;
      SIZE_T size;
    };

    /// What InitializeProcThreadAttributeList lays out at the start of the
    /// caller's buffer; `capacity` attributes follow it.
    struct attribute_list_t {
      DWORD magic;
      DWORD capacity;
      DWORD count;

      attribute_t *attributes() {
        return reinterpret_cast<attribute_t *>(reinterpret_cast<BYTE *>(this) + attributes_offset);
      }

      // Rounds the three DWORD fields up to the alignment of attribute_t. With 4-byte DWORDs and
      // 8-byte alignment, 12 becomes (12 + 7) / 8 * 8 = 16.
      static constexpr SIZE_T attributes_offset = (sizeof(DWORD) * 3 + alignof(attribute_t) - 1) / alignof(attribute_t) * alignof(attribute_t);
    };

    SIZE_T attribute_list_size(DWORD count) {
      // Room for one attribute is counted even for zero, while the list's capacity stays at zero.
      return attribute_list_t::attributes_offset + std::max<DWORD>(count, 1) * sizeof(attribute_t);
    }

    // Gives nullptr for a null list and for a buffer without the mark, which covers a list already
    // deleted, because deletion clears the mark.
    attribute_list_t *as_attribute_list(LPPROC_THREAD_ATTRIBUTE_LIST list) {
      auto *attributes = reinterpret_cast<attribute_list_t *>(list);
      return attributes && attributes->magic == attribute_list_magic ? attributes : nullptr;
    }

    /// What the start-up information asks for.
    struct startup_request_t {
      bool std_handles = false;
      int output_fd = -1;
      int error_fd = -1;
      int input_fd = -1;
      std::shared_ptr<job_object_t> job;
    };

    /// A standard handle as a descriptor: -1 for NULL; nullopt for a handle
    /// that stands for no descriptor.
    std::optional<int> standard_descriptor(HANDLE handle) {
      if (!handle) {
        return -1;
      }
      const int fd = descriptor_of(handle);
      if (fd < 0) {
        return std::nullopt;
      }
      return fd;
    }

    /// Reads the start-up information; the error to fail with otherwise.
    std::optional<DWORD> read_startup(const STARTUPINFOW *startup, DWORD flags, startup_request_t &request) {
      if (!startup) {
        return ERROR_INVALID_PARAMETER;
      }
      const bool extended = (flags & EXTENDED_STARTUPINFO_PRESENT) != 0;
      // The size must match exactly the structure that the flags announce. This has to hold before
      // the cast to STARTUPINFOEXW below, which reads a field beyond the plain structure.
      if (startup->cb != (extended ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW))) {
        return ERROR_INVALID_PARAMETER;
      }
      // The three handles are looked at only with this flag. All are resolved before the request
      // changes, so one bad handle fails the call, while a NULL one passes as -1.
      if (startup->dwFlags & STARTF_USESTDHANDLES) {
        auto input = standard_descriptor(startup->hStdInput);
        auto output = standard_descriptor(startup->hStdOutput);
        auto error = standard_descriptor(startup->hStdError);
        if (!input || !output || !error) {
          return ERROR_INVALID_HANDLE;
        }
        request.std_handles = true;
        request.input_fd = *input;
        request.output_fd = *output;
        request.error_fd = *error;
      }
      if (!extended) {
        return std::nullopt;
      }
      const auto *extended_startup = reinterpret_cast<const STARTUPINFOEXW *>(startup);
      if (!extended_startup->lpAttributeList) {
        return std::nullopt;
      }
      auto *list = as_attribute_list(extended_startup->lpAttributeList);
      if (!list) {
        return ERROR_INVALID_PARAMETER;
      }
      for (DWORD index = 0; index < list->count; ++index) {
        const auto &attribute = list->attributes()[index];
        if (attribute.attribute != PROC_THREAD_ATTRIBUTE_JOB_LIST) {
          continue;
        }
        // UpdateProcThreadAttribute refuses an empty or partial handle array, so the first element
        // exists. Only that first job is used, and a later job attribute in the list replaces an
        // earlier one.
        const auto *jobs = static_cast<const HANDLE *>(attribute.value);
        request.job = core::find_handle_as<job_object_t>(jobs[0]);
        if (!request.job) {
          return ERROR_INVALID_HANDLE;
        }
      }
      return std::nullopt;
    }

    bool is_executable_file(const fs::path &path) {
      std::error_code ignored;
      // Folders often carry the execute bit too, so access() alone would let them through. The
      // error_code overload makes a missing file a plain false instead of an exception.
      return fs::is_regular_file(path, ignored) && access(path.c_str(), X_OK) == 0;
    }

    std::optional<fs::path> executable_in(const fs::path &candidate) {
      if (is_executable_file(candidate)) {
        return candidate;
      }
      auto with_extension = candidate;
      // Appends to the text of the name without replacing an extension: `tool` is tried as
      // `tool.exe`, and `tool.v1` as `tool.v1.exe`. The exact name was tried first and wins.
      with_extension += ".exe";
      if (is_executable_file(with_extension)) {
        return with_extension;
      }
      return std::nullopt;
    }

    /// Windows' search for a program named without a folder: the host's
    /// folder, the current folder, then PATH.
    std::optional<fs::path> find_program(const std::string &name) {
      std::error_code ignored;
      if (name.empty()) {
        return std::nullopt;
      }
      // A name with a slash is not searched for. It is made absolute against the host's current
      // folder, because the child changes to its own folder before the program is executed and a
      // relative path would then lead elsewhere.
      if (name.find('/') != std::string::npos) {
        return executable_in(fs::absolute(name, ignored));
      }
      std::vector<fs::path> folders {fs::read_symlink("/proc/self/exe", ignored).parent_path(), fs::current_path(ignored)};
      for (const auto &folder : host_path_folders()) {
        folders.emplace_back(folder);
      }
      for (const auto &folder : folders) {
        if (auto found = executable_in(folder / name)) {
          return found;
        }
      }
      return std::nullopt;
    }

    /// The "name=value" texts of an environment block (UTF-16 with
    /// CREATE_UNICODE_ENVIRONMENT, else narrow), or the host's.
    std::vector<std::string> environment_texts(LPVOID environment, DWORD flags) {
      if (!environment) {
        return host_environment_strings();
      }
      std::vector<std::string> texts;
      if (flags & CREATE_UNICODE_ENVIRONMENT) {
        // The block is a run of zero-terminated strings closed by an empty one. For `A=1`, `B=22`
        // and the closing zero, the entry moves on by 4, then by 5, and then stops. A block that
        // starts with the closing zero gives an empty environment, not the host's.
        for (const auto *entry = static_cast<const WCHAR *>(environment); *entry;) {
          const std::u16string_view text {entry};
          texts.push_back(strings::to_utf8(text));
          entry += text.size() + 1;
        }
        return texts;
      }
      for (const auto *entry = static_cast<const char *>(environment); *entry;) {
        const std::string_view text {entry};
        texts.emplace_back(text);
        entry += text.size() + 1;
      }
      return texts;
    }

    // Translates the error number returned by posix_spawn into the Windows error the caller will
    // see; numbers without a case become ERROR_GEN_FAILURE.
    DWORD error_of_spawn(int spawn_error) {
      switch (spawn_error) {
        case ENOENT:
        case ENOTDIR:
          return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
          return ERROR_ACCESS_DENIED;
        case ENOEXEC:
          return ERROR_BAD_EXE_FORMAT;
        case ENOMEM:
          return ERROR_NOT_ENOUGH_MEMORY;
        default:
          return ERROR_GEN_FAILURE;
      }
    }

    // The pointers refer into the given strings, which must outlive them and stay unchanged. The
    // null at the end is how posix_spawn finds the end of argv and envp.
    std::vector<char *> pointers_to(std::vector<std::string> &texts) {
      std::vector<char *> pointers;
      for (auto &text : texts) {
        pointers.push_back(text.data());
      }
      pointers.push_back(nullptr);
      return pointers;
    }

    /// One start of a program by posix_spawn.
    class spawn_t {
    public:
      spawn_t() {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
      }

      ~spawn_t() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
      }

      // The object owns two posix_spawn structures that its destructor destroys, so a copy would
      // destroy them twice.
      spawn_t(const spawn_t &) = delete;
      spawn_t &operator=(const spawn_t &) = delete;

      /// Prepares the child's folder, standard descriptors, signals and group.
      void prepare(const std::string &folder, const startup_request_t &request, pid_t pgid) {
        if (!folder.empty()) {
          posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
        }
        // The child performs file actions in the order they were added. The redirections must
        // precede the closing of everything above standard error, or a source such as descriptor 7
        // would be gone before it was duplicated.
        if (request.std_handles) {
          redirect(request.input_fd, STDIN_FILENO, O_RDONLY);
          redirect(request.output_fd, STDOUT_FILENO, O_WRONLY);
          redirect(request.error_fd, STDERR_FILENO, O_WRONLY);
        } else {
          // Without standard handles only input is replaced; output and error remain those of the
          // host.
          redirect(-1, STDIN_FILENO, O_RDONLY);
        }
        // Windows children inherit no handle that was not named for them.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

        // A signal mask and ignored signals survive the start of a new program. Clearing the mask
        // and restoring default actions keeps the host's own signal settings out of the child.
        sigset_t no_signals;
        sigemptyset(&no_signals);
        sigset_t every_signal;
        sigemptyset(&every_signal);
        // SIGKILL and SIGSTOP are left out because their action cannot be changed.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
          if (signal_number != SIGKILL && signal_number != SIGSTOP) {
            sigaddset(&every_signal, signal_number);
          }
        }
        posix_spawnattr_setsigmask(&attributes_, &no_signals);
        posix_spawnattr_setsigdefault(&attributes_, &every_signal);
        // A group of 0 makes the child the leader of a new group whose id is its own pid.
        posix_spawnattr_setpgroup(&attributes_, pgid);
        // The mask, default signals and group set above take effect only with these flags.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      }

      // Returns 0 or an error number directly, not through errno. The texts are taken by value
      // because argv and envp need writable strings, which leaves the caller's copies intact for a
      // second attempt and for the record.
      int run(pid_t &pid, const std::string &program, std::vector<std::string> arguments, std::vector<std::string> environment) {
        auto argv = pointers_to(arguments);
        auto envp = pointers_to(environment);
        return posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), envp.data());
      }

    private:
      /// A descriptor of -1 stands for none: the null device.
      void redirect(int fd, int target, int null_mode) {
        if (fd < 0) {
          posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_mode, 0);
          return;
        }
        // The duplicate does not carry the close-on-exec flag of its source, so it stays open in
        // the started program.
        posix_spawn_file_actions_adddup2(&actions_, fd, target);
      }

      posix_spawnattr_t attributes_;
      posix_spawn_file_actions_t actions_;
    };

    // Either flag rules a window out; without them the answer comes from
    // new_processes_have_windows().
    bool wants_window(DWORD flags) {
      return (flags & (CREATE_NO_WINDOW | DETACHED_PROCESS)) == 0 && new_processes_have_windows();
    }

    // Common body of both entry points. It validates everything first, then spawns under the
    // process table lock, and finally opens the handles and records the creation. The token is
    // null for CreateProcessW and affects only the record, not the user the child runs as.
    BOOL create_process(
      const std::shared_ptr<token_object_t> &token,
      LPCWSTR application_name,
      LPWSTR command_line,
      BOOL inherit_handles,
      DWORD flags,
      LPVOID environment,
      LPCWSTR current_directory,
      LPSTARTUPINFOW startup,
      LPPROCESS_INFORMATION information
    ) {
      // One of the two names is enough. A flag outside supported_flags fails the call instead of
      // being ignored.
      if (!information || (!command_line && !application_name) || (flags & ~supported_flags)) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      startup_request_t request;
      if (auto error = read_startup(startup, flags, request)) {
        return fail(*error);
      }

      const auto line = strings::to_utf8(command_line ? command_line : application_name);
      auto arguments = split_command_line(line);
      // The application name, when given, decides which file runs, while argv still comes from the
      // command line, so argv[0] may differ from the program.
      const auto program = find_program(application_name ? machine::native_path(application_name) : arguments.front());
      if (!program) {
        return fail(ERROR_FILE_NOT_FOUND);
      }
      const auto folder = current_directory ? strings::to_utf8(current_directory) : std::string {};
      std::error_code ignored;
      // Checked before the spawn because a missing folder would otherwise surface there as ENOENT,
      // which error_of_spawn reports as ERROR_FILE_NOT_FOUND.
      if (current_directory && !fs::is_directory(folder, ignored)) {
        return fail(ERROR_DIRECTORY);
      }
      auto environment_strings = environment_texts(environment, flags);
      if (machine::active()) {
        // The machine's stand-in tools record the exact line they were given.
        environment_strings.push_back("WINSIM_COMMAND_LINE=" + line);
      }
      const bool windowed = wants_window(flags);

      become_subreaper();
      // Held from the choice of the group until the child is recorded, so code that takes the same
      // lock does not find the table between the start and its record.
      auto table_lock = lock_process_table();
      // A result of 0, with or without a job, asks for a new group.
      pid_t pgid = request.job ? request.job->group_to_join() : 0;
      pid_t pid = 0;
      int spawn_error;
      {
        spawn_t spawn;
        spawn.prepare(folder, request, pgid);
        spawn_error = spawn.run(pid, program->string(), arguments, environment_strings);
      }
      if (spawn_error == EPERM && pgid != 0) {
        // The job's group ended meanwhile: start a new one.
        pgid = 0;
        spawn_t spawn;
        spawn.prepare(folder, request, pgid);
        spawn_error = spawn.run(pid, program->string(), arguments, environment_strings);
      }
      if (spawn_error != 0) {
        return fail(error_of_spawn(spawn_error));
      }
      // The child leads its own group here, so a child with pid 4210 is recorded with group 4210.
      if (pgid == 0) {
        pgid = pid;
      }
      auto record = record_started(table_lock, pid, pgid, windowed);
      table_lock.unlock();
      // The job is given the group id, not the pid; they differ when the child joined an existing
      // group.
      if (request.job) {
        request.job->add_process(pgid);
      }

      information->hProcess = core::open_handle(std::make_shared<process_object_t>(record));
      information->hThread = core::open_handle(std::make_shared<thread_object_t>(pid));
      information->dwProcessId = static_cast<DWORD>(pid);
      // On Linux the first thread of a process has the process id as its thread id, so both ids
      // are the same number.
      information->dwThreadId = static_cast<DWORD>(pid);

      // The values are matched by position, so their order must follow the fields of the record.
      // The moved lists are not used again after this.
      record_creation({
        static_cast<DWORD>(pid),
        line,
        std::move(arguments),
        program->string(),
        folder,
        std::move(environment_strings),
        flags,
        inherit_handles,
        request.std_handles,
        request.job != nullptr,
        windowed,
        token != nullptr,
        token && token->elevated(),
        impersonated_token() != nullptr,
      });
      return TRUE;
    }
  }  // namespace
}  // namespace winsim::process

using namespace winsim::process;

extern "C" BOOL WINAPI CreateProcessW(
  LPCWSTR lpApplicationName,
  LPWSTR lpCommandLine,
  LPSECURITY_ATTRIBUTES,
  LPSECURITY_ATTRIBUTES,
  BOOL bInheritHandles,
  DWORD dwCreationFlags,
  LPVOID lpEnvironment,
  LPCWSTR lpCurrentDirectory,
  LPSTARTUPINFOW lpStartupInfo,
  LPPROCESS_INFORMATION lpProcessInformation
) {
  // A nonzero error from take_failure ends the call before any argument is looked at.
  if (auto error = winsim::core::take_failure("CreateProcessW")) {
    return fail(error);
  }
  return create_process(nullptr, lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
}

extern "C" BOOL WINAPI CreateProcessAsUserW(
  HANDLE hToken,
  LPCWSTR lpApplicationName,
  LPWSTR lpCommandLine,
  LPSECURITY_ATTRIBUTES,
  LPSECURITY_ATTRIBUTES,
  BOOL bInheritHandles,
  DWORD dwCreationFlags,
  LPVOID lpEnvironment,
  LPCWSTR lpCurrentDirectory,
  LPSTARTUPINFOW lpStartupInfo,
  LPPROCESS_INFORMATION lpProcessInformation
) {
  if (auto error = winsim::core::take_failure("CreateProcessAsUserW")) {
    return fail(error);
  }
  // The handle must stand for a token object; otherwise nothing is started.
  auto token = winsim::core::find_handle_as<token_object_t>(hToken);
  if (!token) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return create_process(token, lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
}

extern "C" BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwAttributeCount, DWORD dwFlags, SIZE_T *lpSize) {
  if (dwFlags != 0 || !lpSize) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto needed = attribute_list_size(dwAttributeCount);
  // Callers usually call twice: first with a null list, which fails with ERROR_INSUFFICIENT_BUFFER
  // but stores the size needed, then with a buffer of that size. With 8-byte pointers, two
  // attributes need 16 + 2 * 24 = 64 bytes.
  if (!lpAttributeList || *lpSize < needed) {
    *lpSize = needed;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Asked only after the size check, so the sizing call does not use up a failure meant for the
  // real initialization.
  if (auto error = winsim::core::take_failure("InitializeProcThreadAttributeList")) {
    return fail(error);
  }
  auto *list = reinterpret_cast<attribute_list_t *>(lpAttributeList);
  list->magic = attribute_list_magic;
  list->capacity = dwAttributeCount;
  list->count = 0;
  return TRUE;
}

extern "C" BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags, DWORD_PTR Attribute, PVOID lpValue, SIZE_T cbSize, PVOID, SIZE_T *) {
  auto *list = as_attribute_list(lpAttributeList);
  const bool handle_attribute = Attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST || Attribute == PROC_THREAD_ATTRIBUTE_JOB_LIST;
  // The null check comes first, which keeps the capacity test at the end from reading through a
  // null list. The size must be a whole number of handles: with 8-byte handles, 16 means two and
  // 12 is refused.
  if (!list || dwFlags != 0 || !handle_attribute || !lpValue || cbSize == 0 || cbSize % sizeof(HANDLE) != 0 || list->count == list->capacity) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Appends without looking for an earlier entry of the same kind, so a repeated attribute takes
  // another place.
  list->attributes()[list->count++] = {Attribute, lpValue, cbSize};
  return TRUE;
}

extern "C" void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList) {
  if (auto *list = as_attribute_list(lpAttributeList)) {
    // Later calls with this list are refused once the mark is gone. The buffer itself belongs to
    // the caller and is not freed.
    list->magic = 0;
  }
}
