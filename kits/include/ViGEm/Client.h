/**
 * @file kits/include/ViGEm/Client.h
 * @brief The part of the ViGEmClient library's interface the host calls:
 *        the bus client's life cycle, virtual Xbox 360 and DualShock 4
 *        controllers, their reports and their feedback notifications.
 *
 * Declared by us with the library's own spelling; a Windows build may use
 * the library's header in its place.
 */
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Results of the library's calls. */
typedef enum _VIGEM_ERRORS {
  VIGEM_ERROR_NONE = 0x20000000,
  VIGEM_ERROR_BUS_NOT_FOUND = (int) 0xE0000001,
  VIGEM_ERROR_NO_FREE_SLOT = (int) 0xE0000002,
  VIGEM_ERROR_INVALID_TARGET = (int) 0xE0000003,
  VIGEM_ERROR_REMOVAL_FAILED = (int) 0xE0000004,
  VIGEM_ERROR_ALREADY_CONNECTED = (int) 0xE0000005,
  VIGEM_ERROR_TARGET_UNINITIALIZED = (int) 0xE0000006,
  VIGEM_ERROR_TARGET_NOT_PLUGGED_IN = (int) 0xE0000007,
  VIGEM_ERROR_BUS_VERSION_MISMATCH = (int) 0xE0000008,
  VIGEM_ERROR_BUS_ACCESS_FAILED = (int) 0xE0000009,
  VIGEM_ERROR_BUS_INVALID_HANDLE = (int) 0xE0000010,
  VIGEM_ERROR_INVALID_PARAMETER = (int) 0xE0000011,
  VIGEM_ERROR_NOT_SUPPORTED = (int) 0xE0000012,
} VIGEM_ERROR;

/** True when the call succeeded. */
#define VIGEM_SUCCESS(_val_) ((_val_) == VIGEM_ERROR_NONE)

/** The connection to the bus driver; opaque. */
typedef struct _VIGEM_CLIENT_T *PVIGEM_CLIENT;

/** One virtual controller; opaque. */
typedef struct _VIGEM_TARGET_T *PVIGEM_TARGET;

/** Kinds of virtual controller. */
typedef enum _VIGEM_TARGET_TYPE {
  Xbox360Wired = 0,
  DualShock4Wired = 2,
} VIGEM_TARGET_TYPE;

#pragma pack(push, 1)

/** The state of a virtual Xbox 360 controller. */
typedef struct _XUSB_REPORT {
  USHORT wButtons;
  BYTE bLeftTrigger;
  BYTE bRightTrigger;
  SHORT sThumbLX;
  SHORT sThumbLY;
  SHORT sThumbRX;
  SHORT sThumbRY;
} XUSB_REPORT, *PXUSB_REPORT;

/** One touchpad sample of a DualShock 4: a counter and two contacts. */
typedef struct _DS4_TOUCH {
  BYTE bPacketCounter;
  BYTE bIsUpTrackingNum1;
  BYTE bTouchData1[3];
  BYTE bIsUpTrackingNum2;
  BYTE bTouchData2[3];
} DS4_TOUCH, *PDS4_TOUCH;

/** The full input report of a virtual DualShock 4. */
typedef union _DS4_REPORT_EX {
  struct _DS4_REPORT_EX_FIELDS {
    BYTE bThumbLX;
    BYTE bThumbLY;
    BYTE bThumbRX;
    BYTE bThumbRY;
    USHORT wButtons;
    BYTE bSpecial;
    BYTE bTriggerL;
    BYTE bTriggerR;
    USHORT wTimestamp;
    BYTE bBatteryLvl;
    SHORT wGyroX;
    SHORT wGyroY;
    SHORT wGyroZ;
    SHORT wAccelX;
    SHORT wAccelY;
    SHORT wAccelZ;
    BYTE _bUnknown1[5];
    BYTE bBatteryLvlSpecial;
    BYTE _bUnknown2[2];
    BYTE bTouchPacketsN;
    DS4_TOUCH sCurrentTouch;
    DS4_TOUCH sPreviousTouch[2];
  } Report;

  UCHAR ReportBuffer[63];
} DS4_REPORT_EX, *PDS4_REPORT_EX;

/** The light-bar colour a DualShock 4 notification carries. */
typedef struct _DS4_LIGHTBAR_COLOR {
  BYTE Red;
  BYTE Green;
  BYTE Blue;
} DS4_LIGHTBAR_COLOR, *PDS4_LIGHTBAR_COLOR;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(XUSB_REPORT) == 12, "XUSB_REPORT is 12 bytes");
static_assert(sizeof(DS4_TOUCH) == 9, "DS4_TOUCH is 9 bytes");
static_assert(sizeof(DS4_REPORT_EX) == 63, "DS4_REPORT_EX is 63 bytes");
#endif

/** A new, unconnected bus client; NULL when memory runs out. */
PVIGEM_CLIENT vigem_alloc(void);

/** Frees a client made by vigem_alloc (disconnect it first). */
void vigem_free(PVIGEM_CLIENT vigem);

/** Connects the client to the bus driver. */
VIGEM_ERROR vigem_connect(PVIGEM_CLIENT vigem);

/** Ends the client's connection; its controllers are unplugged. */
void vigem_disconnect(PVIGEM_CLIENT vigem);

/** Rumble and LED of an Xbox 360 controller; runs on a thread of the library. */
typedef VOID(CALLBACK *PFN_VIGEM_X360_NOTIFICATION)(PVIGEM_CLIENT Client, PVIGEM_TARGET Target, UCHAR LargeMotor, UCHAR SmallMotor, UCHAR LedNumber, LPVOID UserData);

/** Rumble and light bar of a DualShock 4; runs on a thread of the library. */
typedef VOID(CALLBACK *PFN_VIGEM_DS4_NOTIFICATION)(PVIGEM_CLIENT Client, PVIGEM_TARGET Target, UCHAR LargeMotor, UCHAR SmallMotor, DS4_LIGHTBAR_COLOR LightbarColor, LPVOID UserData);

/** A new, unplugged Xbox 360 controller; NULL when memory runs out. */
PVIGEM_TARGET vigem_target_x360_alloc(void);

/** A new, unplugged DualShock 4 controller; NULL when memory runs out. */
PVIGEM_TARGET vigem_target_ds4_alloc(void);

/** Frees a controller made by one of the target allocators. */
void vigem_target_free(PVIGEM_TARGET target);

/** Unplugs a controller from the bus. */
VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT vigem, PVIGEM_TARGET target);

/** Plugs a controller into the bus. */
VIGEM_ERROR vigem_target_add(PVIGEM_CLIENT vigem, PVIGEM_TARGET target);

/** TRUE while the controller is plugged into the bus. */
BOOL vigem_target_is_attached(PVIGEM_TARGET target);

/** The kind of the controller. */
VIGEM_TARGET_TYPE vigem_target_get_type(PVIGEM_TARGET target);

/** Sends the state of a plugged-in Xbox 360 controller. */
VIGEM_ERROR vigem_target_x360_update(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, XUSB_REPORT report);

/** Sends the full report of a plugged-in DualShock 4. */
VIGEM_ERROR vigem_target_ds4_update_ex(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, DS4_REPORT_EX report);

/** Registers the rumble and LED callback of a plugged-in Xbox 360 controller. */
VIGEM_ERROR vigem_target_x360_register_notification(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, PFN_VIGEM_X360_NOTIFICATION notification, LPVOID user_data);

/** Registers the rumble and light-bar callback of a plugged-in DualShock 4. */
VIGEM_ERROR vigem_target_ds4_register_notification(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, PFN_VIGEM_DS4_NOTIFICATION notification, LPVOID user_data);

#ifdef __cplusplus
}
#endif
