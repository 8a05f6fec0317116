/**
 * @file winsim/src/process/registry_keys.cpp
 * @brief Opening a user's registry roots and mapping the predefined keys to them.
 */
#include <winerror.h>
#include <winreg.h>

#include "process/model.h"
#include "registry/key_object.h"

namespace winsim::process {
  namespace {
    /// An open key of a user's hive.
    using registry::registry_key_object_t;

    // These values are constants that no open call in this file hands out, so RegCloseKey has to
    // recognise them by value before it looks up a handle.
    bool is_predefined(HKEY key) {
      return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
    }

    // Serves both open functions. The key object is default-constructed, so neither the token nor
    // the access mask influences it. The caller owns the new handle and releases it through
    // RegCloseKey.
    LSTATUS open_user_key(PHKEY result) {
      if (!result) {
        return ERROR_INVALID_PARAMETER;
      }
      *result = static_cast<HKEY>(core::open_handle(std::make_shared<registry_key_object_t>()));
      return ERROR_SUCCESS;
    }
  }  // namespace
}  // namespace winsim::process

using namespace winsim::process;

extern "C" LSTATUS WINAPI RegOpenUserClassesRoot(HANDLE hToken, DWORD dwOptions, REGSAM, PHKEY phkResult) {
  if (auto error = winsim::core::take_failure("RegOpenUserClassesRoot")) {
    return static_cast<LSTATUS>(error);
  }
  if (dwOptions != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!winsim::core::find_handle_as<token_object_t>(hToken)) {
    return ERROR_INVALID_HANDLE;
  }
  return open_user_key(phkResult);
}

extern "C" LSTATUS WINAPI RegOpenCurrentUser(REGSAM, PHKEY phkResult) {
  if (auto error = winsim::core::take_failure("RegOpenCurrentUser")) {
    return static_cast<LSTATUS>(error);
  }
  return open_user_key(phkResult);
}

extern "C" LSTATUS WINAPI RegOverridePredefKey(HKEY hKey, HKEY hNewHKey) {
  if (auto error = winsim::core::take_failure("RegOverridePredefKey")) {
    return static_cast<LSTATUS>(error);
  }
  // Checked before either mapping changes, so a handle that is no registry key leaves the current
  // mapping as it was. Null passes, because it stands for removing the override.
  if (hNewHKey && !winsim::core::find_handle_as<registry_key_object_t>(hNewHKey)) {
    return ERROR_INVALID_HANDLE;
  }
  if (hKey == HKEY_CLASSES_ROOT) {
    // Only whether a replacement was given is passed on, not which key it was.
    set_classes_root_mapped(hNewHKey != nullptr);
    return ERROR_SUCCESS;
  }
  if (hKey == HKEY_CURRENT_USER) {
    set_current_user_mapped(hNewHKey != nullptr);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_HANDLE;
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (is_predefined(hKey)) {
    return ERROR_SUCCESS;
  }
  // The type check keeps CloseHandle from closing a handle of another kind, such as a token.
  if (!winsim::core::find_handle_as<registry_key_object_t>(hKey)) {
    return ERROR_INVALID_HANDLE;
  }
  return CloseHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
