/**
 * @file winsim/include/winsim/process.h
 * @brief Test control of processes, jobs, tokens, the console session,
 *        profile environments and file associations.
 *
 * `winsim::reset_all` puts every setting of this header back to its default
 * and forgets the recorded creations and queries: the host runs as the
 * console user, who is logged on and is an administrator with a UAC-limited
 * token; the profile environment is empty; there are no file associations;
 * started processes get console windows.
 *
 * `winsim::fail_next` makes these functions fail with the given Win32 error
 * (or the HRESULT or registry status the function returns) instead of doing
 * their work: CreateProcessW, CreateProcessAsUserW,
 * InitializeProcThreadAttributeList, HeapAlloc, OpenProcess,
 * TerminateProcess, GetExitCodeProcess, OpenProcessToken, WTSQueryUserToken,
 * "GetTokenInformation(TokenElevationType)",
 * "GetTokenInformation(TokenLinkedToken)", AllocateAndInitializeSid,
 * CreateWellKnownSid, CheckTokenMembership, ImpersonateLoggedOnUser,
 * RevertToSelf, CreateEnvironmentBlock, CreateJobObjectW,
 * SetInformationJobObject, QueryInformationJobObject, TerminateJobObject,
 * CreateIoCompletionPort, RegOpenUserClassesRoot, RegOpenCurrentUser,
 * RegOverridePredefKey, UrlGetPartW, AssocQueryStringW,
 * SendNotifyMessageW and SetProcessShutdownParameters. HeapAlloc and InitializeProcThreadAttributeList fail
 * on their next call that would succeed.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <securitybaseapi.h>

namespace winsim::process {

  /// Whether the host runs as the local system account.
  void set_running_as_system(bool system);

  /// Whether a user is logged on at the console.
  void set_console_session_active(bool active);

  /// Who the console user is: an administrator or not, and the elevation
  /// type of the token the user's logon has.
  void set_console_user(bool administrator, TOKEN_ELEVATION_TYPE elevation_type);

  /// The variables of the console user's profile, as CreateEnvironmentBlock
  /// hands them out (in this order).
  void set_user_profile_environment(std::vector<std::pair<std::string, std::string>> variables);

  /// Registers the "open" command of an extension (".txt") or a URL scheme
  /// ("https"); keys compare without regard to case.
  void set_association(std::string key, std::string command);

  /// Whether processes started from now on get a console window (one that
  /// EnumWindows lists), given that their creation flags ask for one.
  void set_new_processes_have_windows(bool windows);

  /// One CreateProcessW or CreateProcessAsUserW call that started a process.
  struct creation_t {
    DWORD process_id;
    std::string command_line;  ///< UTF-8
    std::vector<std::string> arguments;  ///< the child's argv
    std::string program;  ///< the file started
    std::string current_directory;  ///< empty when the host's was kept
    std::vector<std::string> environment;  ///< "name=value" texts the child got
    DWORD flags;
    BOOL inherit_handles;
    bool std_handles;  ///< STARTF_USESTDHANDLES was set
    bool in_job;
    bool has_window;
    bool as_user;  ///< CreateProcessAsUserW
    bool elevated_token;  ///< the token was an elevated one
    bool impersonating;  ///< the calling thread impersonated a user during the call
  };

  /// Every successful creation since the last `winsim::reset_all`, oldest first.
  std::vector<creation_t> creations();

  /// One AssocQueryStringW call.
  struct association_query_t {
    std::string key;
    bool user_classes_mapped;  ///< HKEY_CLASSES_ROOT was mapped to a user's classes during the query
  };

  /// Every association query since the last `winsim::reset_all`, oldest first.
  std::vector<association_query_t> association_queries();

  /// The level and flags of the last successful SetProcessShutdownParameters.
  struct shutdown_parameters_t {
    DWORD level;
    DWORD flags;
  };

  /// None before the first successful call since the last `winsim::reset_all`.
  std::optional<shutdown_parameters_t> shutdown_parameters();

  /// Whether HKEY_CLASSES_ROOT or HKEY_CURRENT_USER is mapped to a user now.
  bool predefined_keys_overridden();

  /// Whether the calling thread impersonates a user now.
  bool impersonating();

  /// Waits up to `timeout` for the process (one the host started, or one of
  /// their descendants) to end, without collecting it, so that a later
  /// GetExitCodeProcess still sees its exit code. True once it has ended.
  bool wait_for_exit(DWORD process_id, std::chrono::milliseconds timeout);

  /// The ids of the active processes in the job, ascending; empty for a
  /// handle that is no job.
  std::vector<DWORD> job_processes(HANDLE job);

}  // namespace winsim::process
