/**
 * @file winsim/src/tuning/wlan.cpp
 * @brief "wlanapi.dll" as a simulated module: client handles, the adapter
 *        list and the media streaming mode per adapter (winsim/tuning.h).
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <winerror.h>
#include <wlanapi.h>

#include <winsim/modules.h>
#include <winsim/tuning.h>

#include "core/failures.h"

namespace winsim::tuning {
  namespace {
    // Simulates the wireless client library on top of an adapter list supplied by the test.
    // install_wlan stores the adapters and publishes the functions as a module's exports; a client
    // then opens a handle, lists the adapters, and uses the GUIDs it got to switch streaming mode.
    // Streaming is remembered per handle, so closing a handle drops its requests. Everything
    // shared sits in one state behind a mutex.
    struct wlan_t {
      std::mutex mutex;
      std::vector<wlan_adapter_t> adapters;
      // Starts at 1 so that the first handle is not null.
      std::uintptr_t next_handle = 1;
      /// Open handles with the adapters each put into streaming mode.
      std::map<std::uintptr_t, std::set<int>> handles;
    };

    void reset_wlan();

    wlan_t &wlan() {
      static wlan_t state;
      // Registers the reset once, on first use of the state.
      static const bool registered = (core::register_reset(reset_wlan), true);
      (void) registered;
      return state;
    }

    // Leaves next_handle running, so a handle kept from before the reset does not match one opened
    // afterwards.
    void reset_wlan() {
      auto &state = wlan();
      std::lock_guard lock {state.mutex};
      state.adapters.clear();
      state.handles.clear();
    }

    // Derives the GUID from the adapter's position alone, so listing and setting agree without
    // storing it: index 2 gives Data1 0x57a40002. Positions must therefore stay stable between the
    // two calls.
    GUID adapter_guid(int index) {
      GUID guid {};
      guid.Data1 = 0x57a40000u + static_cast<std::uint32_t>(index);
      return guid;
    }

    DWORD WINAPI open_handle(DWORD client_version, PVOID, PDWORD negotiated_version, PHANDLE client) {
      if (auto error = core::take_failure("WlanOpenHandle")) {
        return error;
      }
      // Client version 2 is the only one accepted, and the same number is reported back as
      // negotiated.
      if (client_version != 2 || !negotiated_version || !client) {
        return ERROR_INVALID_PARAMETER;
      }
      auto &state = wlan();
      std::lock_guard lock {state.mutex};
      const auto id = state.next_handle++;
      state.handles[id] = {};
      *negotiated_version = 2;
      *client = reinterpret_cast<HANDLE>(id);
      return ERROR_SUCCESS;
    }

    DWORD WINAPI close_handle(HANDLE client, PVOID) {
      auto &state = wlan();
      std::lock_guard lock {state.mutex};
      // Erasing the entry also discards its streaming set; a second close finds nothing and
      // reports an invalid handle.
      return state.handles.erase(reinterpret_cast<std::uintptr_t>(client)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    }

    // Pairs with the calloc in enum_interfaces, so both must keep using the same allocator.
    void WINAPI free_memory(PVOID memory) {
      std::free(memory);
    }

    DWORD WINAPI enum_interfaces(HANDLE client, PVOID, PWLAN_INTERFACE_INFO_LIST *list) {
      if (auto error = core::take_failure("WlanEnumInterfaces")) {
        return error;
      }
      auto &state = wlan();
      std::lock_guard lock {state.mutex};
      if (!state.handles.contains(reinterpret_cast<std::uintptr_t>(client)) || !list) {
        return ERROR_INVALID_PARAMETER;
      }
      const auto count = state.adapters.size();
      // The list type already holds one entry, so three adapters add room for two more; the test
      // for zero keeps count - 1 from wrapping round.
      const auto size = sizeof(WLAN_INTERFACE_INFO_LIST) + (count ? count - 1 : 0) * sizeof(WLAN_INTERFACE_INFO);
      // Zeroed memory leaves the fields not filled in below, such as the description, at zero.
      auto *result = static_cast<PWLAN_INTERFACE_INFO_LIST>(std::calloc(1, size));
      if (!result) {
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      result->dwNumberOfItems = static_cast<DWORD>(count);
      for (std::size_t i = 0; i < count; ++i) {
        result->InterfaceInfo[i].InterfaceGuid = adapter_guid(static_cast<int>(i));
        result->InterfaceInfo[i].isState = static_cast<WLAN_INTERFACE_STATE>(state.adapters[i].state);
      }
      *list = result;
      return ERROR_SUCCESS;
    }

    DWORD WINAPI set_interface(HANDLE client, const GUID *interface_guid, WLAN_INTF_OPCODE opcode, DWORD data_size, const PVOID data, PVOID) {
      if (auto error = core::take_failure("WlanSetInterface")) {
        return error;
      }
      auto &state = wlan();
      std::lock_guard lock {state.mutex};
      auto handle = state.handles.find(reinterpret_cast<std::uintptr_t>(client));
      // Every bad argument, an unknown handle included, gives the same error; the size check comes
      // before data is read as a BOOL.
      if (handle == state.handles.end() || !interface_guid || opcode != wlan_intf_opcode_media_streaming_mode || data_size != sizeof(BOOL) || !data) {
        return ERROR_INVALID_PARAMETER;
      }
      for (std::size_t i = 0; i < state.adapters.size(); ++i) {
        if (adapter_guid(static_cast<int>(i)) != *interface_guid) {
          continue;
        }
        if (*static_cast<const BOOL *>(data)) {
          // Sets make repeated requests harmless: enabling twice keeps one entry, and disabling an
          // adapter that is not streaming does nothing.
          handle->second.insert(static_cast<int>(i));
        }
        else {
          handle->second.erase(static_cast<int>(i));
        }
        return ERROR_SUCCESS;
      }
      // Reached when the GUID matches no current adapter, which includes an empty list.
      return ERROR_NOT_FOUND;
    }
  }  // namespace

  void install_wlan(std::vector<wlan_adapter_t> adapters, bool complete) {
    {
      // The inner scope releases the lock before the module is installed.
      auto &state = wlan();
      std::lock_guard lock {state.mutex};
      state.adapters = std::move(adapters);
    }
    std::vector<modules::export_t> exports {
      {"WlanOpenHandle", &open_handle},
      {"WlanCloseHandle", &close_handle},
      {"WlanFreeMemory", &free_memory},
      {"WlanEnumInterfaces", &enum_interfaces},
    };
    // An incomplete module lacks this export, so tests can cover a library without
    // WlanSetInterface.
    if (complete) {
      exports.emplace_back("WlanSetInterface", &set_interface);
    }
    modules::install({"wlanapi.dll", std::move(exports)});
  }

  int wlan_open_handles() {
    auto &state = wlan();
    std::lock_guard lock {state.mutex};
    return static_cast<int>(state.handles.size());
  }

  std::vector<int> wlan_streaming_adapters() {
    auto &state = wlan();
    std::lock_guard lock {state.mutex};
    // Merges all open handles into one sorted list without duplicates: handles streaming on {0, 2}
    // and {2} give 0, 2. An adapter stays listed until no open handle has it enabled.
    std::set<int> adapters;
    for (const auto &[handle, streaming] : state.handles) {
      adapters.insert(streaming.begin(), streaming.end());
    }
    return {adapters.begin(), adapters.end()};
  }
}  // namespace winsim::tuning
