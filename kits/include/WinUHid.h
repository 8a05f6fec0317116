/**
 * @file kits/include/WinUHid.h
 * @brief The part of the WinUHid user-mode client library the HID bridge
 *        calls: creating a virtual HID device, starting it, submitting input
 *        reports and destroying it. On Windows the library is "WinUHid.dll".
 *
 * Declared by us with the library's own spelling; a Windows build may use
 * the library's header in its place.
 */
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/** One virtual HID device of the driver; opaque. */
typedef struct _WINUHID_DEVICE *PWINUHID_DEVICE;

/** Requests from the system the device wants to see; none for an input-only device. */
typedef enum _WINUHID_EVENT_TYPE {
  WINUHID_EVENT_NONE = 0x0,
  WINUHID_EVENT_GET_FEATURE = 0x1,
  WINUHID_EVENT_SET_FEATURE = 0x2,
  WINUHID_EVENT_WRITE_REPORT = 0x4,
  WINUHID_EVENT_GET_INPUT_REPORT = 0x8,
} WINUHID_EVENT_TYPE;

/** A request from the system, handed to the event callback; opaque here. */
typedef struct _WINUHID_EVENT WINUHID_EVENT;
typedef const WINUHID_EVENT *PCWINUHID_EVENT;

typedef VOID(CALLBACK *PWINUHID_EVENT_CALLBACK)(PVOID CallbackContext, PWINUHID_DEVICE Device, PCWINUHID_EVENT Event);

/** What the device is: its identity and report descriptor. */
typedef struct _WINUHID_DEVICE_CONFIG {
  WINUHID_EVENT_TYPE SupportedEvents;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
  USHORT ReportDescriptorLength;
  const VOID *ReportDescriptor;
  GUID ContainerId;
  PCWSTR InstanceID;
  PCWSTR HardwareIDs;
  UCHAR InputReportByteLengthOverride;
  UCHAR OutputReportByteLengthOverride;
  UCHAR FeatureReportByteLengthOverride;
} WINUHID_DEVICE_CONFIG, *PWINUHID_DEVICE_CONFIG;
typedef const WINUHID_DEVICE_CONFIG *PCWINUHID_DEVICE_CONFIG;

/** A new, stopped device; NULL with the last error set (for one, when the driver is missing). */
PWINUHID_DEVICE WINAPI WinUHidCreateDevice(PCWINUHID_DEVICE_CONFIG Config);

/** Makes the device visible to the system; FALSE with the last error set. */
BOOL WINAPI WinUHidStartDevice(PWINUHID_DEVICE Device, PWINUHID_EVENT_CALLBACK EventCallback, PVOID CallbackContext);

/** Writes one input report and waits until the driver completed it; FALSE with the last error set. */
BOOL WINAPI WinUHidSubmitInputReport(PWINUHID_DEVICE Device, LPCVOID Report, DWORD ReportSize);

/** Stops a started device, closes its handles and frees it; accepts a device never started. */
VOID WINAPI WinUHidDestroyDevice(PWINUHID_DEVICE Device);

#ifdef __cplusplus
}
#endif
