/**
 * @file src/platform/windows/process/process_launch.cpp
 * @brief Starting a command in the interactive user's session with that
 *        user's token and environment.
 */
#include "src/platform/windows/process/process_launch.h"

#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <io.h>
#include <share.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "src/core/logging.h"
#include "src/platform/windows/system/misc.h"
#include "src/platform/windows/file/wide.h"

namespace platf {
  namespace {
    // What WTSGetActiveConsoleSessionId returns while no session is attached to the console.
    constexpr DWORD no_console_session = 0xFFFFFFFF;
    // The first two describe what run_command passes: a UTF-16 environment block and a
    // STARTUPINFOEXW. Without them Windows would read the block as ANSI text and ignore the
    // attribute list. The third starts the child outside a job the host itself may belong to.
    constexpr DWORD common_creation_flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_BREAKAWAY_FROM_JOB;

    // unique_ptr skips the deleter for null, so a failed token lookup can be wrapped directly.
    struct handle_closer_t {
      void operator()(HANDLE handle) const {
        CloseHandle(handle);
      }
    };

    using owned_handle_t = std::unique_ptr<void, handle_closer_t>;

    struct attribute_list_releaser_t {
      void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        free_proc_thread_attribute_list(list);
      }
    };

    using owned_attribute_list_t = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, attribute_list_releaser_t>;

    /** Launches from different threads must not interleave their changes of the host's PATH. */
    std::mutex &launch_mutex() {
      static std::mutex mutex;
      return mutex;
    }

    /** The "name=value" strings of a UTF-16 block ended by an empty string. */
    std::vector<std::string> block_strings(const WCHAR *block) {
      // A null block gives an empty list.
      std::vector<std::string> texts;
      for (const WCHAR *entry = block; entry && *entry;) {
        wide_string_t text {entry};
        // Moves past the text and its NUL to the next entry; an empty entry there ends the loop.
        entry += text.size() + 1;
        texts.push_back(wide_to_utf8(text));
      }
      return texts;
    }

    /**
     * Puts the start folder in front of the host's own PATH for the time of
     * a launch, so the program is also found there, and restores PATH after.
     */
    class host_path_prefix_t {
    public:
      // Create this only while holding launch_mutex, since PATH belongs to the whole process.
      explicit host_path_prefix_t(const wide_string_t &start_dir) {
        environment_t host;
        if (auto *block = GetEnvironmentStringsW()) {
          host = environment_t::from_strings(block_strings(block));
          FreeEnvironmentStringsW(block);
        }
        // Keeps the spelling the host's block uses, often "Path", and remembers the old value for
        // the destructor.
        if (const auto *spelling = host.find_name("PATH")) {
          name_ = utf8_to_wide(*spelling);
          value_ = utf8_to_wide(*host.find(*spelling));
        } else {
          name_ = LV_WIDE("PATH");
        }
        const wide_string_t prefixed = start_dir + LV_WIDE(";") + value_;
        SetEnvironmentVariableW(name_.c_str(), prefixed.c_str());
      }

      ~host_path_prefix_t() {
        // A variable that was missing or empty is removed again rather than left behind empty.
        SetEnvironmentVariableW(name_.c_str(), value_.empty() ? nullptr : value_.c_str());
      }

      host_path_prefix_t(const host_path_prefix_t &) = delete;
      host_path_prefix_t &operator=(const host_path_prefix_t &) = delete;

    private:
      wide_string_t name_;
      wide_string_t value_;
    };

    /** The text before its first NUL: a NUL inside a name or value would end the entry early and start a new one. */
    std::string up_to_nul(const std::string &text) {
      // Without a NUL, find gives npos and substr returns the whole text.
      return text.substr(0, text.find('\0'));
    }

    // An interactive command gets a console window of its own, others run without one.
    // resolve_command may still switch the former to the latter.
    DWORD creation_flags_for(bool interactive) {
      return common_creation_flags | (interactive ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW);
    }

    // Null tells CreateProcess to use the host's current folder, and SetEnvironmentVariableW to
    // delete the variable; an empty string would mean something else to both.
    const WCHAR *optional_text(const wide_string_t &text) {
      return text.empty() ? nullptr : text.c_str();
    }
  }  // namespace

  LPPROC_THREAD_ATTRIBUTE_LIST allocate_proc_thread_attribute_list(DWORD attribute_count) {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the number of bytes needed in size.
    InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
    auto *list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!list) {
      return nullptr;
    }
    if (!InitializeProcThreadAttributeList(list, attribute_count, 0, &size)) {
      // The list was never initialised, so only its memory is released, without
      // DeleteProcThreadAttributeList.
      HeapFree(GetProcessHeap(), 0, list);
      return nullptr;
    }
    return list;
  }

  // Counterpart of allocate_proc_thread_attribute_list: the list is torn down first, then its
  // memory goes back to the same process heap.
  void free_proc_thread_attribute_list(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }

  // The attribute list stores pointers, not copies: it refers to hStdOutput inside startup_info
  // and to the caller's job variable. Both must stay at their addresses until the process is
  // created, so don't copy or move the structure. The caller also frees the list.
  void create_startup_info(STARTUPINFOEXW &startup_info, std::FILE *file, HANDLE *job, std::error_code &ec) {
    startup_info = {};
    startup_info.StartupInfo.cb = sizeof(startup_info);
    // Room for two attributes, the inherited handle list and the job list, whether or not both are
    // used.
    startup_info.lpAttributeList = allocate_proc_thread_attribute_list(2);
    if (!startup_info.lpAttributeList) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return;
    }

    if (file) {
      startup_info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
      startup_info.StartupInfo.hStdInput = nullptr;
      startup_info.StartupInfo.hStdOutput = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
      // Both streams share one handle, so a single entry in the handle list covers them.
      startup_info.StartupInfo.hStdError = startup_info.StartupInfo.hStdOutput;
      // Only the output handle is inherited.
      UpdateProcThreadAttribute(startup_info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &startup_info.StartupInfo.hStdOutput, sizeof(HANDLE), nullptr, nullptr);
    }

    if (job) {
      // The child is placed in the job as it is created, so it can't run or start others before
      // belonging to the group.
      UpdateProcThreadAttribute(startup_info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof(HANDLE), nullptr, nullptr);
    }
  }

  // Lays the entries out as name=value, each ended by a NUL, with one more NUL closing the block.
  // A=1 and BC=23 take 1+1+2 and 2+2+2 characters, plus 1, so 11 in all.
  wide_string_t create_environment_block(const environment_t &env) {
    std::size_t size = 0;
    std::vector<std::pair<wide_string_t, wide_string_t>> entries;
    for (const auto &entry : env.entries()) {
      entries.emplace_back(utf8_to_wide(up_to_nul(entry.name)), utf8_to_wide(up_to_nul(entry.value)));
      // The 2 stands for the equals sign and the entry's NUL.
      size += entries.back().first.size() + entries.back().second.size() + 2;
    }

    wide_string_t block(size + 1, 0);
    std::size_t position = 0;
    for (const auto &[name, value] : entries) {
      block.replace(position, name.size(), name);
      position += name.size();
      block[position++] = '=';
      block.replace(position, value.size(), value);
      // The block was filled with zeros, so stepping one past the value leaves its terminator in
      // place.
      position += value.size() + 1;
    }
    return block;
  }

  // Lays the environment of the token's user over env: values from the user's block win, except
  // PATH, which is combined. False leaves env untouched.
  bool merge_user_env(environment_t &env, HANDLE token) {
    void *block = nullptr;
    // FALSE keeps the host process's own variables out of the block.
    if (!CreateEnvironmentBlock(&block, token, FALSE)) {
      return false;
    }

    for (const auto &text : block_strings(static_cast<const WCHAR *>(block))) {
      const auto equals = text.find('=');
      const auto name = text.substr(0, equals);
      // An entry without an equals sign counts as a name with an empty value.
      const auto value = equals == std::string::npos ? std::string {} : text.substr(equals + 1);
      const auto *spelling = env.find_name(name);
      const std::string spelled = spelling ? *spelling : name;
      if (env_names_equal(spelled, "PATH")) {
        const auto *current = env.find(spelled);
        // The user's folders go in front: a PATH of C:\app in env and C:\Windows from the user
        // give C:\Windows;C:\app.
        env.set(spelled, value + ';' + (current ? *current : std::string {}));
        continue;
      }
      env.set(spelled, value);
    }

    DestroyEnvironmentBlock(block);
    return true;
  }

  // The caller owns the returned token and must close it; null means failure. WTSQueryUserToken
  // works only for the local system account, which is why run_command calls this after
  // running_as_system.
  HANDLE console_user_token(bool elevated) {
    const auto session = WTSGetActiveConsoleSessionId();
    if (session == no_console_session) {
      BOOST_LOG(warning) << "There isn't an active user session, therefore it is not possible to execute commands under the users profile.";
      return nullptr;
    }

    HANDLE user_token = nullptr;
    if (!WTSQueryUserToken(session, &user_token)) {
      BOOST_LOG(debug) << "QueryUserToken failed, this would prevent commands from launching under the users profile.";
      return nullptr;
    }

    TOKEN_ELEVATION_TYPE elevation_type;
    DWORD size;
    if (!GetTokenInformation(user_token, TokenElevationType, &elevation_type, sizeof(elevation_type), &size)) {
      BOOST_LOG(debug) << "Retrieving token information failed: " << GetLastError();
      CloseHandle(user_token);
      return nullptr;
    }

    // Without a request for elevation, the session's token is returned as it is, whatever its
    // type.
    if (!elevated) {
      return user_token;
    }

    // The default type means the user has no split token, so there is no elevated twin to fetch.
    if (elevation_type == TokenElevationTypeDefault && !is_token_admin(user_token)) {
      BOOST_LOG(warning) << "This command requires elevation and the current user account logged in does not have administrator rights. "
                         << "For security reasons Lumivane will retain the same access level as the current user and will not elevate it.";
      return user_token;
    }

    // A limited token is the filtered half of an administrator's pair; its linked token is the
    // elevated half. The limited one is closed here because only the linked one is handed out.
    if (elevation_type == TokenElevationTypeLimited) {
      TOKEN_LINKED_TOKEN linked_token;
      if (!GetTokenInformation(user_token, TokenLinkedToken, &linked_token, sizeof(linked_token), &size)) {
        BOOST_LOG(error) << "Retrieving linked token information failed: " << GetLastError();
        CloseHandle(user_token);
        return nullptr;
      }
      CloseHandle(user_token);
      return linked_token.LinkedToken;
    }

    return user_token;
  }

  // False covers both a token outside the Administrators group and a check that failed, which is
  // logged.
  bool is_token_admin(HANDLE token) {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
      BOOST_LOG(error) << "Unable to allocate SID to check administrative access: " << GetLastError();
      return false;
    }

    // CheckTokenMembership counts only enabled groups, so a group marked deny-only doesn't make
    // the user an administrator.
    BOOL member = FALSE;
    if (!CheckTokenMembership(token, administrators, &member)) {
      BOOST_LOG(error) << "Failed to verify token membership for administrative access: " << GetLastError();
      FreeSid(administrators);
      return false;
    }

    FreeSid(administrators);
    return member != FALSE;
  }

  // Decides in run_command between launching with the console user's token and launching as the
  // host itself.
  bool running_as_system() {
    // The largest size a SID can have; CreateWellKnownSid updates it to the size used.
    DWORD size = SECURITY_MAX_SID_SIZE;
    PSID system_sid = LocalAlloc(LMEM_FIXED, size);
    if (!system_sid) {
      BOOST_LOG(error) << "Failed to allocate memory for the SID structure: " << GetLastError();
      return false;
    }

    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size)) {
      BOOST_LOG(error) << "Failed to create a SID for the local system account. This may happen if the system is out of memory or if the SID buffer is too small: " << GetLastError();
      LocalFree(system_sid);
      return false;
    }

    BOOL member = FALSE;
    // A null token means the calling thread's identity, so the answer is about the host only while
    // the thread isn't impersonating.
    if (!CheckTokenMembership(nullptr, system_sid, &member)) {
      BOOST_LOG(error) << "Failed to check token membership: " << GetLastError();
      LocalFree(system_sid);
      return false;
    }

    LocalFree(system_sid);
    return member != FALSE;
  }

  // Common end of both launch paths: turns the result into a child_t or an error, and sees to it
  // that the handles in process_info have an owner or are closed.
  child_t finish_launch(bool created, DWORD creation_error, const std::string &cmd, std::error_code &ec, PROCESS_INFORMATION &process_info) {
    if (ec) {
      if (created) {
        CloseHandle(process_info.hThread);
        CloseHandle(process_info.hProcess);
      }
      return {};
    }

    if (!created) {
      BOOST_LOG(error) << "Failed to launch process: " << creation_error;
      // The caller gets this general code whatever went wrong; the Windows error is in the log
      // only.
      ec = std::make_error_code(std::errc::invalid_argument);
      return {};
    }

    BOOST_LOG(info) << cmd << " running with PID " << process_info.dwProcessId;
    // The main thread's handle isn't needed; the process handle passes to the returned child_t.
    CloseHandle(process_info.hThread);
    return {process_info.hProcess, process_info.dwProcessId};
  }

  child_t run_command(
    bool elevated,
    bool interactive,
    const std::string &cmd,
    const std::filesystem::path &working_dir,
    const environment_t &env,
    std::FILE *output,
    std::error_code &ec,
    process_group_t *group
  ) {
    // ec must be clear on entry; an error left from an earlier step makes this return an empty
    // child without starting anything.
    if (ec) {
      return {};
    }

    const auto start_dir = working_dir.empty() ? wide_string_t {} : utf8_to_wide(working_dir.string());
    // A local variable, because the attribute list keeps its address; it is declared before the
    // list's owner and so outlives it.
    HANDLE job = group && group->valid() ? group->native_handle() : nullptr;

    STARTUPINFOEXW startup_info;
    create_startup_info(startup_info, output, job ? &job : nullptr, ec);
    // Takes ownership before ec is checked, so each return below frees the list; a null list is
    // skipped.
    owned_attribute_list_t attribute_list {startup_info.lpAttributeList};
    auto child_env = env;
    if (ec) {
      return {};
    }

    auto creation_flags = creation_flags_for(interactive);
    // Handles are inherited only when output is redirected, and the handle list then narrows that
    // to the output handle.
    const BOOL inherit_handles = (startup_info.StartupInfo.dwFlags & STARTF_USESTDHANDLES) ? TRUE : FALSE;
    auto *startup = reinterpret_cast<LPSTARTUPINFOW>(&startup_info);
    PROCESS_INFORMATION process_info {};
    BOOL created = FALSE;
    DWORD creation_error = 0;

    // The lock comes before the PATH change; destruction runs in reverse, so PATH is restored
    // before another launch can start.
    std::lock_guard launch_lock {launch_mutex()};
    host_path_prefix_t path_prefix {start_dir};

    if (running_as_system()) {
      owned_handle_t user_token {console_user_token(elevated)};
      if (!user_token) {
        ec = std::make_error_code(std::errc::permission_denied);
        return {};
      }
      if (!merge_user_env(child_env, user_token.get())) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return {};
      }
      // If impersonation fails the callback doesn't run: created stays FALSE and finish_launch
      // returns on ec.
      ec = run_as_user(user_token.get(), [&] {
        auto block = create_environment_block(child_env);
        auto command_line = resolve_command(cmd, start_dir, user_token.get(), creation_flags);
        // command_line has to be a writable buffer, as CreateProcess may modify it. With no
        // application name given, the program is taken from the start of that line.
        created = CreateProcessAsUserW(user_token.get(), nullptr, command_line.data(), nullptr, nullptr, inherit_handles, creation_flags, block.data(), optional_text(start_dir), startup, &process_info);
        // Read at once, before leaving the callback, since later Windows calls can overwrite the
        // thread's last error.
        creation_error = created ? 0 : GetLastError();
      });
      return finish_launch(created, creation_error, cmd, ec, process_info);
    }

    HANDLE own_token = nullptr;
    // CreateEnvironmentBlock needs both query and duplicate access to a primary token.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own_token)) {
      ec = std::make_error_code(std::errc::permission_denied);
      return {};
    }
    owned_handle_t host_token {own_token};
    if (!merge_user_env(child_env, host_token.get())) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return {};
    }
    auto block = create_environment_block(child_env);
    // A null token leaves the registry keys at their defaults, so the host's own associations
    // apply.
    auto command_line = resolve_command(cmd, start_dir, nullptr, creation_flags);
    created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit_handles, creation_flags, block.data(), optional_text(start_dir), startup, &process_info);
    creation_error = created ? 0 : GetLastError();
    return finish_launch(created, creation_error, cmd, ec, process_info);
  }

  // A snapshot: later set_env or unset_env calls don't show in it. It is empty if Windows can't
  // supply the block.
  environment_t host_environment() {
    auto *block = GetEnvironmentStringsW();
    if (!block) {
      return {};
    }
    auto environment = environment_t::from_strings(block_strings(block));
    FreeEnvironmentStringsW(block);
    return environment;
  }

  int set_env(const std::string &name, const std::string &value) {
    // An empty value removes the variable, as the C runtime's _putenv_s does.
    const auto wide_value = utf8_to_wide(value);
    return SetEnvironmentVariableW(utf8_to_wide(name).c_str(), optional_text(wide_value)) ? 0 : -1;
  }

  int unset_env(const std::string &name) {
    return SetEnvironmentVariableW(utf8_to_wide(name).c_str(), nullptr) ? 0 : -1;
  }

  std::FILE *open_output_file(const std::string &path) {
    // Append mode keeps earlier output, and _SH_DENYNO lets others read or write the file while it
    // is open. The mode has no N flag, so the handle is inheritable, as create_startup_info needs
    // to pass it to a child. Null when opening fails.
    return _wfsopen(utf8_to_wide(path).c_str(), LV_WIDE("a"), _SH_DENYNO);
  }
}  // namespace platf
