/**
 * @file winsim/src/process/model.h
 * @brief The modelled side of the process family: who the host and the
 *        console user are, profile variables, file associations and the
 *        records tests read back. Injected failures come from
 *        `core::take_failure`.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>
#include <securitybaseapi.h>
#include <winsim/process.h>

#include "core/failures.h"
#include "core/handles.h"

namespace winsim::process {

  /** Sets the thread's last error and returns FALSE, as a failing call does. */
  inline BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
  }

  struct identity_t {
    bool running_as_system;
    bool console_session_active;
    bool administrator;
    TOKEN_ELEVATION_TYPE elevation_type;
  };

  identity_t identity();

  std::vector<std::pair<std::string, std::string>> user_profile_environment();

  /// The "open" command registered for an extension or scheme.
  std::optional<std::string> association(std::string_view key);

  bool new_processes_have_windows();

  void record_creation(creation_t creation);
  void record_association_query(association_query_t query);
  void record_shutdown_parameters(shutdown_parameters_t parameters);

  /// The per-user mapping of HKEY_CLASSES_ROOT and HKEY_CURRENT_USER.
  void set_classes_root_mapped(bool mapped);
  void set_current_user_mapped(bool mapped);
  bool classes_root_mapped();

  /// A token: the console user's or the system account's.
  class token_object_t: public core::kernel_object_t {
  public:
    token_object_t(bool system, bool administrator, TOKEN_ELEVATION_TYPE elevation_type):
        system {system},
        administrator {administrator},
        elevation_type {elevation_type} {
    }

    /// Whether processes started with it run elevated.
    bool elevated() const {
      return system || elevation_type == TokenElevationTypeFull ||
             (elevation_type == TokenElevationTypeDefault && administrator);
    }

    /// Whether CheckTokenMembership finds the Administrators group in it.
    bool in_administrators() const {
      return system || (administrator && elevation_type != TokenElevationTypeLimited);
    }

    const bool system;
    const bool administrator;
    const TOKEN_ELEVATION_TYPE elevation_type;
  };

  /// The token of the host process itself.
  std::shared_ptr<token_object_t> host_token();

  /// The token the calling thread impersonates, or empty.
  std::shared_ptr<token_object_t> impersonated_token();

  /// The value of a variable of the host's environment (name compared
  /// without regard to ASCII case), or empty.
  std::optional<std::string> host_variable(std::string_view name);

  /// The host's environment as "name=value" texts.
  std::vector<std::string> host_environment_strings();

  /// "name=value" texts as a UTF-16 block: each ended by a NUL, then a NUL;
  /// allocated with malloc.
  WCHAR *make_environment_block(const std::vector<std::string> &texts);

  /// The folders of the host's PATH, split at ';' and ':'.
  std::vector<std::string> host_path_folders();

}  // namespace winsim::process
