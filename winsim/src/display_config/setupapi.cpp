/**
 * @file winsim/src/display_config/setupapi.cpp
 * @brief The Setup API's monitor interfaces and their device keys over the
 *        display world.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include <setupapi.h>
#include <windows.h>

#include "core/failures.h"
#include "core/handles.h"
#include "core/registry_key.h"
#include "display_config/view.h"

namespace winsim::display_config {
  namespace {
    // SetupDiGetClassDevsW refuses every other interface class.
    constexpr GUID monitor_interface_class {0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

    /// A snapshot of the monitors, taken when the set was made.
    class device_info_set_t: public core::kernel_object_t {
    public:
      // A monitor's position here is its identity for the whole life of the set: both the
      // interface record's Reserved and the device record's DevInst hold that position plus one.
      std::vector<display::monitor_t> monitors;
    };

    /// A monitor's hardware key with its "EDID" value, if any.
    class device_key_t: public core::registry_key_t {
    public:
      // A copy of the monitor's bytes, so an open key keeps answering after its device set is
      // destroyed. Without a value, queries report ERROR_FILE_NOT_FOUND.
      std::optional<std::vector<std::uint8_t>> edid;
    };

    // The returned pointer shares ownership, so the set stays alive for the rest of a call even if
    // its handle is closed meanwhile. Callers report a null result as ERROR_INVALID_HANDLE.
    std::shared_ptr<device_info_set_t> find_set(HDEVINFO set) {
      return core::find_handle_as<device_info_set_t>(set);
    }

    // The device path stands in when the scene gives the monitor no interface path of its own.
    std::u16string interface_path(const display::monitor_t &monitor) {
      return monitor.interface_path.empty() ? monitor.device_path : monitor.interface_path;
    }

    /// The monitor a device record names (DevInst is its index plus one); nullptr otherwise.
    const display::monitor_t *device_monitor(const device_info_set_t &set, const SP_DEVINFO_DATA *device) {
      // DevInst 0 is refused first, because subtracting one from it would wrap around. The result
      // points into the set, so the caller must hold the set's shared pointer while using it.
      if (!device || device->cbSize != sizeof(SP_DEVINFO_DATA) || device->DevInst == 0 || device->DevInst > set.monitors.size()) {
        return nullptr;
      }
      return &set.monitors[device->DevInst - 1];
    }

    // Returns FALSE so that BOOL functions can end with "return fail(...)". Functions that return
    // a handle call it for the error code and then return INVALID_HANDLE_VALUE themselves.
    BOOL fail(DWORD error) {
      SetLastError(error);
      return FALSE;
    }

    // The text must be non-null and terminated. A shorter text stops at its terminator: "EDI"
    // compares 0 with 'D' and fails without reading further. A longer one such as "EDIDX" fails
    // the final terminator check.
    bool equal_ignoring_ascii_case(const WCHAR *text, std::u16string_view expected) {
      for (char16_t letter : expected) {
        auto upper = [](char16_t unit) {
          return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
        };
        if (upper(*text++) != upper(letter)) {
          return false;
        }
      }
      return *text == 0;
    }
  }  // namespace
}  // namespace winsim::display_config

using namespace winsim::display_config;

// Takes its snapshot from flatten, so clones and detached outputs each get an entry too. Later
// changes to the display world do not reach a set that is already open.
extern "C" HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR, HWND, DWORD Flags) {
  auto set = std::make_shared<device_info_set_t>();
  {
    auto &world = winsim::display::world();
    std::lock_guard lock {world.mutex};
    // Counted before the failure and argument checks, so refused lookups show up in
    // setup_api_lookups() as well.
    ++state().setup_api_lookups;
    if (auto error = winsim::core::take_failure("SetupDiGetClassDevsW")) {
      fail(error);
      return INVALID_HANDLE_VALUE;
    }
    if (!ClassGuid || !(*ClassGuid == monitor_interface_class) || !(Flags & DIGCF_DEVICEINTERFACE)) {
      fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    for (const auto &target : flatten(world)) {
      set->monitors.push_back(target.output.monitor);
    }
  }
  return winsim::core::open_handle(set);
}

extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  if (auto error = winsim::core::take_failure("SetupDiDestroyDeviceInfoList")) {
    return fail(error);
  }
  // Checked before closing, so a handle that is not a device set is reported as invalid here
  // instead of being passed to CloseHandle.
  if (!find_set(DeviceInfoSet)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(DeviceInfoSet);
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA, const GUID *InterfaceClassGuid, DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  if (auto error = winsim::core::take_failure("SetupDiEnumDeviceInterfaces")) {
    return fail(error);
  }
  auto set = find_set(DeviceInfoSet);
  if (!set) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!InterfaceClassGuid || !DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // This is how a caller's loop ends: with two monitors, indexes 0 and 1 succeed and 2 gives
  // ERROR_NO_MORE_ITEMS.
  if (MemberIndex >= set->monitors.size()) {
    return fail(ERROR_NO_MORE_ITEMS);
  }
  DeviceInterfaceData->InterfaceClassGuid = *InterfaceClassGuid;
  DeviceInterfaceData->Flags = 1;  // SPINT_ACTIVE
  // Carries the choice of monitor to SetupDiGetDeviceInterfaceDetailW. The added one lets that
  // function reject a record that was zeroed but never filled in.
  DeviceInterfaceData->Reserved = MemberIndex + 1;
  return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
  HDEVINFO DeviceInfoSet,
  PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
  PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
  DWORD DeviceInterfaceDetailDataSize,
  PDWORD RequiredSize,
  PSP_DEVINFO_DATA DeviceInfoData
) {
  auto set = find_set(DeviceInfoSet);
  if (!set) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!DeviceInterfaceData || DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->monitors.size()) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto index = DeviceInterfaceData->Reserved - 1;
  const auto path = interface_path(set->monitors[index]);
  // Counted in bytes from the start of the path field plus the terminator, not from sizeof, which
  // includes padding and one array element. With the path at offset 4 and two-byte characters, a
  // 10-character path needs 4 + 11 * 2 = 26.
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
  // A null buffer is a size query. Its normal outcome is the ERROR_INSUFFICIENT_BUFFER failure
  // further down, with the size filled in; the two named failures here replace that outcome.
  if (!DeviceInterfaceDetailData) {
    // Makes the size query return TRUE, which callers do not normally see, and leaves RequiredSize
    // untouched.
    if (winsim::core::take_failure("SetupDiGetDeviceInterfaceDetailW(size succeeds)")) {
      return TRUE;
    }
    if (auto error = winsim::core::take_failure("SetupDiGetDeviceInterfaceDetailW(size)")) {
      if (RequiredSize) {
        *RequiredSize = 0;
      }
      return fail(error);
    }
  } else if (auto error = winsim::core::take_failure("SetupDiGetDeviceInterfaceDetailW")) {
    return fail(error);
  }
  // Written before the buffer is checked, so a caller whose buffer is missing or too small still
  // learns the size to allocate.
  if (RequiredSize) {
    *RequiredSize = needed;
  }
  if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < needed) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // cbSize holds the fixed size of the structure, not the size of the allocation, which arrives
  // separately in DeviceInterfaceDetailDataSize.
  if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  std::copy(path.begin(), path.end(), DeviceInterfaceDetailData->DevicePath);
  DeviceInterfaceDetailData->DevicePath[path.size()] = 0;
  if (DeviceInfoData) {
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
      return fail(ERROR_INVALID_USER_BUFFER);
    }
    // The value device_monitor expects, which links this call to SetupDiGetDeviceInstanceIdW and
    // SetupDiOpenDevRegKey.
    DeviceInfoData->DevInst = static_cast<DWORD>(index + 1);
  }
  return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
  auto set = find_set(DeviceInfoSet);
  if (!set) {
    return fail(ERROR_INVALID_HANDLE);
  }
  const auto *monitor = device_monitor(*set, DeviceInfoData);
  if (!monitor) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Counted in characters, not bytes as in the interface detail call: a 20-character id needs 21.
  const DWORD needed = static_cast<DWORD>(monitor->instance_id.size() + 1);
  // Follows the same size-query pattern as the interface detail call, with its own failure names,
  // so a scene can break the query and the real read separately.
  if (!DeviceInstanceId) {
    if (winsim::core::take_failure("SetupDiGetDeviceInstanceIdW(size succeeds)")) {
      return TRUE;
    }
    if (auto error = winsim::core::take_failure("SetupDiGetDeviceInstanceIdW(size)")) {
      if (RequiredSize) {
        *RequiredSize = 0;
      }
      return fail(error);
    }
  } else if (auto error = winsim::core::take_failure("SetupDiGetDeviceInstanceIdW")) {
    return fail(error);
  }
  if (RequiredSize) {
    *RequiredSize = needed;
  }
  if (!DeviceInstanceId || DeviceInstanceIdSize < needed) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::copy(monitor->instance_id.begin(), monitor->instance_id.end(), DeviceInstanceId);
  DeviceInstanceId[monitor->instance_id.size()] = 0;
  return TRUE;
}

extern "C" HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD, DWORD KeyType, REGSAM) {
  // Failure is INVALID_HANDLE_VALUE rather than null, so callers have to compare against that
  // value.
  auto invalid = static_cast<HKEY>(INVALID_HANDLE_VALUE);
  if (auto error = winsim::core::take_failure("SetupDiOpenDevRegKey")) {
    fail(error);
    return invalid;
  }
  auto set = find_set(DeviceInfoSet);
  if (!set) {
    fail(ERROR_INVALID_HANDLE);
    return invalid;
  }
  const auto *monitor = device_monitor(*set, DeviceInfoData);
  // Just the device's hardware key in the global scope is modelled; the requested access rights
  // are ignored.
  if (!monitor || Scope != DICS_FLAG_GLOBAL || KeyType != DIREG_DEV) {
    fail(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  auto key = std::make_shared<device_key_t>();
  key->edid = monitor->edid;
  return static_cast<HKEY>(winsim::core::open_handle(key));
}

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  // The size query and the data read have separate failure names, so a scene can let the first
  // succeed and fail the second. Errors in this function are returned directly and the last error
  // is not set.
  if (auto error = winsim::core::take_failure(lpData ? "RegQueryValueExW" : "RegQueryValueExW(size)")) {
    return static_cast<LSTATUS>(error);
  }
  auto key = winsim::core::find_handle_as<device_key_t>(hKey);
  if (!key) {
    return ERROR_INVALID_HANDLE;
  }
  if (lpReserved || !lpValueName || (lpData && !lpcbData)) {
    return ERROR_INVALID_PARAMETER;
  }
  // A monitor without an EDID and an unknown value name give the same answer, as both mean the
  // value does not exist.
  if (!key->edid || !equal_ignoring_ascii_case(lpValueName, u"EDID")) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (lpType) {
    *lpType = REG_BINARY;
  }
  const auto size = static_cast<DWORD>(key->edid->size());
  // For a 128-byte EDID and a 64-byte buffer, the caller gets ERROR_MORE_DATA and a size of 128,
  // and no bytes are copied. With null lpData this is skipped, and the call succeeds with the size
  // alone.
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData) {
    std::copy(key->edid->begin(), key->edid->end(), lpData);
  }
  if (lpcbData) {
    *lpcbData = size;
  }
  return ERROR_SUCCESS;
}
