/**
 * @file winsim/include/setupapi.h
 * @brief The Setup API's view of the monitor device interfaces: their device
 *        paths, device instance identifiers and device registry keys (whose
 *        "EDID" value RegQueryValueExW reads).
 *
 * Only the monitor interface class and DIGCF_DEVICEINTERFACE are modelled;
 * the monitors are those of the display model (<winsim/display_config.h>)
 * whose targets are connected.
 */
#pragma once

#include <cstddef>

#include "basetsd.h"
#include "guiddef.h"
#include "minwindef.h"
#include "windef.h"
#include "winnt.h"
#include "winreg.h"

typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define DICS_FLAG_GLOBAL 0x00000001
#define DIREG_DEV 0x00000001
#define DIREG_DRV 0x00000002

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

extern "C" {

// A snapshot of the monitor interfaces; INVALID_HANDLE_VALUE with the last
// error for another class or without DIGCF_DEVICEINTERFACE.
WINBASEAPI HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);

WINBASEAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// The interface at MemberIndex (cbSize 32); past the last: FALSE with
// ERROR_NO_MORE_ITEMS.
WINBASEAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(
  HDEVINFO DeviceInfoSet,
  PSP_DEVINFO_DATA DeviceInfoData,
  const GUID *InterfaceClassGuid,
  DWORD MemberIndex,
  PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData
);

// Without a buffer (or one too small): FALSE, ERROR_INSUFFICIENT_BUFFER and
// the size in *RequiredSize. The buffer's cbSize must be 8
// (ERROR_INVALID_USER_BUFFER otherwise).
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
  HDEVINFO DeviceInfoSet,
  PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
  PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
  DWORD DeviceInterfaceDetailDataSize,
  PDWORD RequiredSize,
  PSP_DEVINFO_DATA DeviceInfoData
);

// The instance identifier with its terminating null; a buffer too small:
// FALSE, ERROR_INSUFFICIENT_BUFFER and the units needed in *RequiredSize.
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInstanceIdW(
  HDEVINFO DeviceInfoSet,
  PSP_DEVINFO_DATA DeviceInfoData,
  PWSTR DeviceInstanceId,
  DWORD DeviceInstanceIdSize,
  PDWORD RequiredSize
);

// The device's hardware key (DICS_FLAG_GLOBAL, DIREG_DEV), closed with
// RegCloseKey; INVALID_HANDLE_VALUE with the last error on failure.
WINBASEAPI HKEY WINAPI SetupDiOpenDevRegKey(
  HDEVINFO DeviceInfoSet,
  PSP_DEVINFO_DATA DeviceInfoData,
  DWORD Scope,
  DWORD HwProfile,
  DWORD KeyType,
  REGSAM samDesired
);
}

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);
