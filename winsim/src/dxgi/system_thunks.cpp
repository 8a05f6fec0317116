/**
 * @file winsim/src/dxgi/system_thunks.cpp
 * @brief The system pieces display capture touches, scripted and recorded
 *        for tests: the gdi32 display thunks and the AMF runtime as simulated
 *        modules, DPI awareness, MinHook, token privileges and the thread
 *        execution state.
 */
#include <cstring>

#include <d3dkmthk.h>
#include <MinHook.h>
#include <securitybaseapi.h>
#include <winbase.h>
#include <winuser.h>

#include "core/failures.h"
#include "core/handles.h"
#include "dxgi/state.h"
#include "winsim/modules.h"

namespace winsim::dxgi {
  namespace {
    // Answers the Windows calls around display capture from values a test has scripted, and writes
    // what the caller did into the shared recordings. The install functions store a script and
    // then install a simulated module whose exports point at functions here; those read the script
    // when called, so a later install changes the answers of exports already looked up. The extern
    // "C" functions carry the API names themselves, and several derive their answer from earlier
    // recordings. The state and record() share one non-recursive mutex, so no function may call
    // record() or thunks() while holding it.
    constexpr NTSTATUS status_invalid_parameter = static_cast<NTSTATUS>(0xC000000D);
    // Every successful open hands out this same value, and query and close refuse any other. Opens
    // are told apart only by the adapters_open count.
    constexpr D3DKMT_HANDLE kernel_adapter_handle = 0x40000100;

    // Returns a copy, so the lock is released before the caller goes on to record(), which takes
    // the same mutex.
    kernel_thunks_t thunks() {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      return current.kernel_thunks;
    }

    NTSTATUS APIENTRY open_adapter_from_luid(D3DKMT_OPENADAPTERFROMLUID *open) {
      if (!open) {
        return status_invalid_parameter;
      }
      auto status = thunks().open_status;
      // An NTSTATUS of zero or above means success. With a failing script hAdapter keeps its old
      // value and no open is counted.
      if (status >= 0) {
        open->hAdapter = kernel_adapter_handle;
        record([](recorded_t &recorded) {
          ++recorded.adapters_open;
        });
      }
      return status;
    }

    NTSTATUS APIENTRY query_adapter_info(const D3DKMT_QUERYADAPTERINFO *query) {
      // One query type is modelled. The buffer may be larger than a UINT, but only its first
      // sizeof(UINT) bytes are written.
      if (!query || query->hAdapter != kernel_adapter_handle || query->Type != KMTQAITYPE_WDDM_2_7_CAPS || query->PrivateDriverDataSize < sizeof(UINT) || !query->pPrivateDriverData) {
        return status_invalid_parameter;
      }
      auto scripted = thunks();
      if (scripted.query_status >= 0) {
        std::memcpy(query->pPrivateDriverData, &scripted.wddm_2_7_caps, sizeof(UINT));
      }
      return scripted.query_status;
    }

    NTSTATUS APIENTRY close_adapter(const D3DKMT_CLOSEADAPTER *close) {
      if (!close || close->hAdapter != kernel_adapter_handle) {
        return status_invalid_parameter;
      }
      // Pairs with the increment in open_adapter_from_luid: two opens and one close leave the
      // count at 1. The scripted close status has no influence on it.
      record([](recorded_t &recorded) {
        --recorded.adapters_open;
      });
      return thunks().close_status;
    }

    NTSTATUS APIENTRY set_process_scheduling_priority_class(HANDLE process, D3DKMT_SCHEDULINGPRIORITYCLASS priority) {
      // Compares handle values, so only what GetCurrentProcess returns is accepted.
      if (process != GetCurrentProcess()) {
        return status_invalid_parameter;
      }
      auto status = thunks().set_priority_status;
      if (status >= 0) {
        record([&](recorded_t &recorded) {
          recorded.scheduling_priority_class = static_cast<int>(priority);
        });
      }
      return status;
    }

    int amf_query_version(std::uint64_t *version) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      // The version is written only when the scripted status is 0. Otherwise the caller's variable
      // stays as it was; a null pointer is skipped and the status still returned.
      if (current.amf_status == 0 && version) {
        *version = current.amf_version;
      }
      return current.amf_status;
    }
  }  // namespace

  // The script is stored in its own scope, so the mutex is free again before the module that
  // depends on it is installed.
  void install_kernel_thunks(const kernel_thunks_t &scripted) {
    {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      current.kernel_thunks = scripted;
    }
    modules::module_t gdi32 {"gdi32.dll", {}, true};
    // The two groups of exports are scripted separately, so a test can present a gdi32 that lacks
    // either one.
    if (scripted.with_priority_export) {
      gdi32.exports.emplace_back("D3DKMTSetProcessSchedulingPriorityClass", &set_process_scheduling_priority_class);
    }
    if (scripted.with_adapter_exports) {
      gdi32.exports.emplace_back("D3DKMTOpenAdapterFromLuid", &open_adapter_from_luid);
      gdi32.exports.emplace_back("D3DKMTQueryAdapterInfo", &query_adapter_info);
      gdi32.exports.emplace_back("D3DKMTCloseAdapter", &close_adapter);
    }
    modules::install(std::move(gdi32));
  }

  void install_amf_runtime(std::uint64_t version, std::int32_t status, bool with_export) {
    {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      current.amf_version = version;
      current.amf_status = status;
    }
    modules::module_t amf {"amfrt64.dll", {}, false};
    // Without the export the module still loads but offers no AMFQueryVersion, which is a
    // different case from a failing status.
    if (with_export) {
      amf.exports.emplace_back("AMFQueryVersion", &amf_query_version);
    }
    modules::install(std::move(amf));
  }

  void install_dpi_awareness() {
    // Exports the function defined below, so a lookup by name and a direct call share one recorded
    // context.
    modules::install({"user32.dll", {{"SetProcessDpiAwarenessContext", &SetProcessDpiAwarenessContext}}, true});
  }
}  // namespace winsim::dxgi

using winsim::dxgi::record;
using winsim::dxgi::recorded_t;

namespace {
  constexpr LONG privilege_luid = 14;  // SeIncreaseBasePriorityPrivilege
}  // namespace

// The first call decides the context. Each later call fails with ERROR_ACCESS_DENIED, even for the
// same value, and leaves the recorded one unchanged.
extern "C" BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
  auto already_set = false;
  record([&](recorded_t &recorded) {
    already_set = recorded.dpi_awareness_context.has_value();
    if (!already_set) {
      recorded.dpi_awareness_context = reinterpret_cast<std::intptr_t>(value);
    }
  });
  if (already_set) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

extern "C" EXECUTION_STATE WINAPI SetThreadExecutionState(EXECUTION_STATE esFlags) {
  // The first call reports ES_CONTINUOUS, later ones the flags of the call before: setting A and
  // then B returns ES_CONTINUOUS and then A. The history is shared by all threads.
  EXECUTION_STATE previous = ES_CONTINUOUS;
  record([&](recorded_t &recorded) {
    if (!recorded.execution_states.empty()) {
      previous = recorded.execution_states.back();
    }
    recorded.execution_states.push_back(esFlags);
  });
  return previous;
}

extern "C" BOOL WINAPI LookupPrivilegeValueA(LPCSTR, LPCSTR lpName, PLUID lpLuid) {
  // One privilege name is known, compared with its exact case; the system name is ignored.
  if (!lpName || !lpLuid || std::strcmp(lpName, "SeIncreaseBasePriorityPrivilege") != 0) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  lpLuid->LowPart = privilege_luid;
  lpLuid->HighPart = 0;
  return TRUE;
}

extern "C" BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL, PTOKEN_PRIVILEGES NewState, DWORD, PTOKEN_PRIVILEGES, PDWORD) {
  if (auto error = winsim::core::take_failure("AdjustTokenPrivileges")) {
    SetLastError(error);
    return FALSE;
  }
  // A null NewState is reported with the same error as an unknown token handle.
  if (!winsim::core::find_handle(TokenHandle) || !NewState) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  record([&](recorded_t &recorded) {
    // Only entries with the known LUID and the enabled bit are recorded. Disabling a privilege
    // does not take back a name recorded earlier.
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      if (NewState->Privileges[i].Luid.LowPart == privilege_luid && (NewState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED)) {
        recorded.enabled_privileges.emplace_back("SeIncreaseBasePriorityPrivilege");
      }
    }
  });
  // Callers of this API check the last error even after TRUE, because Windows reports
  // ERROR_NOT_ALL_ASSIGNED that way. A stale value would look like a partial failure.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" MH_STATUS WINAPI MH_Initialize(VOID) {
  auto initialised = false;
  record([&](recorded_t &recorded) {
    // Searches before adding its own entry, or the first call would find itself and report a
    // repeat. Repeats are recorded too.
    for (const auto &call : recorded.hook_calls) {
      initialised = initialised || call.function == "MH_Initialize";
    }
    recorded.hook_calls.push_back({"MH_Initialize", {}, {}, nullptr});
  });
  return initialised ? MH_ERROR_ALREADY_INITIALIZED : MH_OK;
}

extern "C" MH_STATUS WINAPI MH_CreateHookApi(LPCWSTR pszModule, LPCSTR pszProcName, LPVOID pDetour, LPVOID *ppOriginal) {
  auto created = false;
  std::u16string module {pszModule ? pszModule : u""};
  std::string procedure {pszProcName ? pszProcName : ""};
  record([&](recorded_t &recorded) {
    // A hook counts as a repeat when module and procedure both match; the detour is not compared.
    // Null names were turned into empty strings above.
    for (const auto &call : recorded.hook_calls) {
      created = created || (call.function == "MH_CreateHookApi" && call.module == module && call.procedure == procedure);
    }
    recorded.hook_calls.push_back({"MH_CreateHookApi", module, procedure, pDetour});
  });
  // No code is patched, so there is no original function to hand back.
  if (ppOriginal) {
    *ppOriginal = nullptr;
  }
  return created ? MH_ERROR_ALREADY_CREATED : MH_OK;
}

extern "C" MH_STATUS WINAPI MH_EnableHook(LPVOID pTarget) {
  // MH_ALL_HOOKS is a null target in MinHook, so enabling everything is recorded as nullptr.
  record([&](recorded_t &recorded) {
    recorded.hook_calls.push_back({"MH_EnableHook", {}, {}, pTarget});
  });
  return MH_OK;
}
