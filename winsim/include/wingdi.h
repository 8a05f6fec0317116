/**
 * @file winsim/include/wingdi.h
 * @brief The Connecting and Configuring Displays records and calls: display
 *        paths and modes, their query and setting, and the device-information
 *        packets (names, advanced colour and HDR).
 *
 * Enumerations are 32 bits wide, as with Windows compilers.
 * Windows declares the records in wingdi.h and the calls in winuser.h; both
 * come with <windows.h>. Layouts are Windows' own, checked below. The
 * substitute answers from its display model (<winsim/display_config.h>).
 */
#pragma once

#include <cstddef>

#include "basetsd.h"
#include "minwindef.h"
#include "windef.h"
#include "winnt.h"

// Carries display configuration between a caller and the display calls as two arrays and a family
// of small packets. GetDisplayConfigBufferSizes gives the array sizes, QueryDisplayConfig fills
// them, and SetDisplayConfig takes the same records back after editing. A path joins a source to a
// target and refers to its modes by index into the mode array, so the two arrays must be kept and
// passed together. Names and colour state travel separately, in packets that start with a common
// header holding the adapter and id taken from a path.
#define CCHDEVICENAME 32

typedef struct _POINTL {
  LONG x;
  LONG y;
} POINTL, *PPOINTL;

typedef struct _RECTL {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECTL, *PRECTL;

// A frequency as a fraction, which keeps rates such as 60000/1001 (about 59.94 Hz) exact. Check
// the denominator for zero before dividing.
typedef struct DISPLAYCONFIG_RATIONAL {
  UINT32 Numerator;
  UINT32 Denominator;
} DISPLAYCONFIG_RATIONAL;

// OTHER and FORCE_UINT32 share one value, so a switch cannot have a case for both. The fixed
// unsigned type lets INTERNAL, which has just the top bit set, stay a positive number.
typedef enum : UINT32 {
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER = 0xFFFFFFFF,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL = 10,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL = 0x80000000,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY;

typedef enum : UINT32 {
  DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED = 0,
  DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1,
  DISPLAYCONFIG_SCANLINE_ORDERING_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_SCANLINE_ORDERING;

// Numbering starts at 1, so a zero-filled path holds no named rotation; set IDENTITY explicitly
// when building one by hand. The same goes for scaling, pixel format and mode type.
typedef enum : UINT32 {
  DISPLAYCONFIG_ROTATION_IDENTITY = 1,
  DISPLAYCONFIG_ROTATION_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_ROTATION;

typedef enum : UINT32 {
  DISPLAYCONFIG_SCALING_IDENTITY = 1,
  DISPLAYCONFIG_SCALING_PREFERRED = 128,
  DISPLAYCONFIG_SCALING_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_SCALING;

typedef enum : UINT32 {
  DISPLAYCONFIG_PIXELFORMAT_8BPP = 1,
  DISPLAYCONFIG_PIXELFORMAT_16BPP = 2,
  DISPLAYCONFIG_PIXELFORMAT_24BPP = 3,
  DISPLAYCONFIG_PIXELFORMAT_32BPP = 4,
  DISPLAYCONFIG_PIXELFORMAT_NONGDI = 5,
  DISPLAYCONFIG_PIXELFORMAT_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_PIXELFORMAT;

typedef enum : UINT32 {
  DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1,
  DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2,
  DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE = 3,
  DISPLAYCONFIG_MODE_INFO_TYPE_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_MODE_INFO_TYPE;

// Single bits with the same values as the matching SDC_TOPOLOGY_ flags: EXTEND is 0x4 in both.
typedef enum : UINT32 {
  DISPLAYCONFIG_TOPOLOGY_INTERNAL = 0x1,
  DISPLAYCONFIG_TOPOLOGY_CLONE = 0x2,
  DISPLAYCONFIG_TOPOLOGY_EXTEND = 0x4,
  DISPLAYCONFIG_TOPOLOGY_EXTERNAL = 0x8,
  DISPLAYCONFIG_TOPOLOGY_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_TOPOLOGY_ID;

// The type decides which record follows the header: 1 and 2 the source and target names, 9 and 15
// the two colour queries, 10 and 16 the two setters. Both setters are 24 bytes long, so the size
// cannot tell them apart.
typedef enum : UINT32 {
  DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME = 1,
  DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME = 2,
  DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO = 9,
  DISPLAYCONFIG_DEVICE_INFO_SET_ADVANCED_COLOR_STATE = 10,
  DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO_2 = 15,
  DISPLAYCONFIG_DEVICE_INFO_SET_HDR_STATE = 16,
  DISPLAYCONFIG_DEVICE_INFO_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_DEVICE_INFO_TYPE;

typedef enum : UINT32 {
  DISPLAYCONFIG_COLOR_ENCODING_RGB = 0,
  DISPLAYCONFIG_COLOR_ENCODING_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_COLOR_ENCODING;

// Has no FORCE_UINT32 entry; the declared underlying type alone keeps it at 32 bits.
typedef enum : UINT32 {
  DISPLAYCONFIG_ADVANCED_COLOR_MODE_SDR = 0,
  DISPLAYCONFIG_ADVANCED_COLOR_MODE_WCG = 1,
  DISPLAYCONFIG_ADVANCED_COLOR_MODE_HDR = 2
} DISPLAYCONFIG_ADVANCED_COLOR_MODE;

typedef struct DISPLAYCONFIG_2DREGION {
  UINT32 cx;
  UINT32 cy;
} DISPLAYCONFIG_2DREGION;

typedef struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO {
  // Pixels per second, blanking included. For a progressive signal it equals totalSize.cx *
  // totalSize.cy * refresh rate: 2200 * 1125 * 60 = 148500000 for a 1920x1080 activeSize. A change
  // to one of these values needs the others to follow.
  UINT64 pixelRate;
  DISPLAYCONFIG_RATIONAL hSyncFreq;
  DISPLAYCONFIG_RATIONAL vSyncFreq;
  DISPLAYCONFIG_2DREGION activeSize;
  DISPLAYCONFIG_2DREGION totalSize;

  // Two views of the same 32 bits. Writing the outer videoStandard also overwrites the divider,
  // which sits in bits 16 to 21: standard 255 with divider 1 reads as 0x000100FF.
  union {
    struct {
      UINT32 videoStandard : 16;
      UINT32 vSyncFreqDivider : 6;
      UINT32 reserved : 10;
    } AdditionalSignalInfo;

    UINT32 videoStandard;
  };

  DISPLAYCONFIG_SCANLINE_ORDERING scanLineOrdering;
} DISPLAYCONFIG_VIDEO_SIGNAL_INFO;

typedef struct DISPLAYCONFIG_SOURCE_MODE {
  UINT32 width;
  UINT32 height;
  DISPLAYCONFIG_PIXELFORMAT pixelFormat;
  // The top-left corner on the desktop, signed because a display may lie left of or above the
  // primary one, which is at (0, 0). A display to the right of a 1920-wide primary has x = 1920.
  POINTL position;
} DISPLAYCONFIG_SOURCE_MODE;

typedef struct DISPLAYCONFIG_TARGET_MODE {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
} DISPLAYCONFIG_TARGET_MODE;

typedef struct DISPLAYCONFIG_DESKTOP_IMAGE_INFO {
  POINTL PathSourceSize;
  RECTL DesktopImageRegion;
  RECTL DesktopImageClip;
} DISPLAYCONFIG_DESKTOP_IMAGE_INFO;

typedef struct DISPLAYCONFIG_MODE_INFO {
  // Selects the valid union member below, and with it the meaning of id: a source id for a source
  // mode, a target id for a target mode. Check it before reading the union, as the members
  // overlap.
  DISPLAYCONFIG_MODE_INFO_TYPE infoType;
  UINT32 id;
  LUID adapterId;

  union {
    DISPLAYCONFIG_TARGET_MODE targetMode;
    DISPLAYCONFIG_SOURCE_MODE sourceMode;
    DISPLAYCONFIG_DESKTOP_IMAGE_INFO desktopImageInfo;
  };
} DISPLAYCONFIG_MODE_INFO;

// The whole-word value has both 16-bit halves at 0xffff, so it also reads as invalid through the
// split view. Compare a half with its 16-bit constant, never with this one.
#define DISPLAYCONFIG_PATH_MODE_IDX_INVALID 0xffffffff
#define DISPLAYCONFIG_PATH_TARGET_MODE_IDX_INVALID 0xffff
#define DISPLAYCONFIG_PATH_DESKTOP_IMAGE_IDX_INVALID 0xffff
#define DISPLAYCONFIG_PATH_SOURCE_MODE_IDX_INVALID 0xffff
#define DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID 0xffff

// With QDC_VIRTUAL_MODE_AWARE the mode index words split into 16-bit halves.
typedef struct DISPLAYCONFIG_PATH_SOURCE_INFO {
  LUID adapterId;
  UINT32 id;

  // The path's support flag for virtual modes tells which view applies. The clone group is the low
  // half: no group (0xffff) with source mode 2 reads as 0x0002FFFF through modeInfoIdx, far
  // outside the mode array if taken as a plain index.
  union {
    UINT32 modeInfoIdx;

    struct {
      UINT32 cloneGroupId : 16;
      UINT32 sourceModeInfoIdx : 16;
    };
  };

  UINT32 statusFlags;
} DISPLAYCONFIG_PATH_SOURCE_INFO;

typedef struct DISPLAYCONFIG_PATH_TARGET_INFO {
  LUID adapterId;
  UINT32 id;

  // Here the low half is the desktop image mode and the high half the target mode, so desktop
  // image 1 with target mode 2 reads as 0x00020001.
  union {
    UINT32 modeInfoIdx;

    struct {
      UINT32 desktopModeInfoIdx : 16;
      UINT32 targetModeInfoIdx : 16;
    };
  };

  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY outputTechnology;
  DISPLAYCONFIG_ROTATION rotation;
  DISPLAYCONFIG_SCALING scaling;
  DISPLAYCONFIG_RATIONAL refreshRate;
  DISPLAYCONFIG_SCANLINE_ORDERING scanLineOrdering;
  BOOL targetAvailable;
  UINT32 statusFlags;
} DISPLAYCONFIG_PATH_TARGET_INFO;

typedef struct DISPLAYCONFIG_PATH_INFO {
  DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
  DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
  // DISPLAYCONFIG_PATH_ACTIVE here marks a path in use; a query for all paths also returns ones
  // without it.
  UINT32 flags;
} DISPLAYCONFIG_PATH_INFO;

#define DISPLAYCONFIG_SOURCE_IN_USE 0x00000001
#define DISPLAYCONFIG_TARGET_IN_USE 0x00000001
#define DISPLAYCONFIG_PATH_ACTIVE 0x00000001
#define DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE 0x00000008

// The caller fills in all four fields before the call. The size is that of the whole packet, not
// of this header: 84 for a source name. The id is a source id for the source name and a target id
// for the other packets.
typedef struct DISPLAYCONFIG_DEVICE_INFO_HEADER {
  DISPLAYCONFIG_DEVICE_INFO_TYPE type;
  UINT32 size;
  LUID adapterId;
  UINT32 id;
} DISPLAYCONFIG_DEVICE_INFO_HEADER;

typedef struct DISPLAYCONFIG_SOURCE_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  // Room for 32 UTF-16 units with the terminator, a name such as "\\.\DISPLAY1".
  WCHAR viewGdiDeviceName[CCHDEVICENAME];
} DISPLAYCONFIG_SOURCE_DEVICE_NAME;

typedef struct DISPLAYCONFIG_TARGET_DEVICE_NAME_FLAGS {
  union {
    struct {
      UINT32 friendlyNameFromEdid : 1;
      UINT32 friendlyNameForced : 1;
      UINT32 edidIdsValid : 1;
      UINT32 reserved : 29;
    };

    UINT32 value;
  };
} DISPLAYCONFIG_TARGET_DEVICE_NAME_FLAGS;

typedef struct DISPLAYCONFIG_TARGET_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  DISPLAYCONFIG_TARGET_DEVICE_NAME_FLAGS flags;
  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY outputTechnology;
  UINT16 edidManufactureId;
  UINT16 edidProductCodeId;
  UINT32 connectorInstance;
  WCHAR monitorFriendlyDeviceName[64];
  WCHAR monitorDevicePath[128];
} DISPLAYCONFIG_TARGET_DEVICE_NAME;

typedef struct _DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;

  // Support is bit 0 and enabled is bit 1, so a display with advanced colour on has at least 0x3
  // in value.
  union {
    struct {
      UINT32 advancedColorSupported : 1;
      UINT32 advancedColorEnabled : 1;
      UINT32 wideColorEnforced : 1;
      UINT32 advancedColorForceDisabled : 1;
      UINT32 reserved : 28;
    };

    UINT32 value;
  };

  DISPLAYCONFIG_COLOR_ENCODING colorEncoding;
  UINT32 bitsPerColorChannel;
} DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO;

typedef struct _DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;

  union {
    struct {
      UINT32 enableAdvancedColor : 1;
      UINT32 reserved : 31;
    };

    // Setting value to 0 first clears the reserved bits; value 1 then means enable and 0 disable.
    UINT32 value;
  };
} DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE;

// Windows 11 24H2 (build 26100) and later.
typedef struct _DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2 {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;

  union {
    struct {
      UINT32 advancedColorSupported : 1;
      // Bit 1 reports what is active now, while the user-enabled bits report the setting. With HDR
      // supported, chosen and active, value contains 0x1 + 0x2 + 0x10 + 0x20 = 0x33.
      UINT32 advancedColorActive : 1;
      UINT32 reserved1 : 1;
      UINT32 advancedColorLimitedByPolicy : 1;
      UINT32 highDynamicRangeSupported : 1;
      UINT32 highDynamicRangeUserEnabled : 1;
      UINT32 wideColorSupported : 1;
      UINT32 wideColorUserEnabled : 1;
      UINT32 reserved : 24;
    };

    UINT32 value;
  };

  DISPLAYCONFIG_COLOR_ENCODING colorEncoding;
  UINT32 bitsPerColorChannel;
  // Separates wide colour gamut from HDR, which the active bit alone does not.
  DISPLAYCONFIG_ADVANCED_COLOR_MODE activeColorMode;
} DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2;

typedef struct _DISPLAYCONFIG_SET_HDR_STATE {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;

  union {
    struct {
      UINT32 enableHdr : 1;
      UINT32 reserved : 31;
    };

    UINT32 value;
  };
} DISPLAYCONFIG_SET_HDR_STATE;

// QueryDisplayConfig flags.
#define QDC_ALL_PATHS 0x00000001
#define QDC_ONLY_ACTIVE_PATHS 0x00000002
#define QDC_DATABASE_CURRENT 0x00000004
// The virtual-mode flag differs by place: 0x10 in a query, 0x8000 in SetDisplayConfig and 0x8 in a
// path's flags. Passing this one to SetDisplayConfig would mean SDC_TOPOLOGY_SUPPLIED.
#define QDC_VIRTUAL_MODE_AWARE 0x00000010

// SetDisplayConfig flags.
#define SDC_TOPOLOGY_INTERNAL 0x00000001
#define SDC_TOPOLOGY_CLONE 0x00000002
#define SDC_TOPOLOGY_EXTEND 0x00000004
#define SDC_TOPOLOGY_EXTERNAL 0x00000008
#define SDC_TOPOLOGY_SUPPLIED 0x00000010
// The four topology bits together, 0xF, so testing it with a plain non-zero AND also matches a
// single topology; compare the masked value with the whole.
#define SDC_USE_DATABASE_CURRENT (SDC_TOPOLOGY_INTERNAL | SDC_TOPOLOGY_CLONE | SDC_TOPOLOGY_EXTEND | SDC_TOPOLOGY_EXTERNAL)
#define SDC_USE_SUPPLIED_DISPLAY_CONFIG 0x00000020
// Checks a configuration without changing the displays, where SDC_APPLY makes the change. Applying
// supplied arrays is 0x20 | 0x80 = 0xA0, and saving them as well makes 0x2A0.
#define SDC_VALIDATE 0x00000040
#define SDC_APPLY 0x00000080
#define SDC_NO_OPTIMIZATION 0x00000100
#define SDC_SAVE_TO_DATABASE 0x00000200
#define SDC_ALLOW_CHANGES 0x00000400
#define SDC_PATH_PERSIST_IF_REQUIRED 0x00000800
#define SDC_FORCE_MODE_ENUMERATION 0x00001000
#define SDC_ALLOW_PATH_ORDER_CHANGES 0x00002000
#define SDC_VIRTUAL_MODE_AWARE 0x00008000

extern "C" {

// Path and mode counts that QueryDisplayConfig needs for these flags
// (exactly one of QDC_ALL_PATHS and QDC_ONLY_ACTIVE_PATHS, optionally
// QDC_VIRTUAL_MODE_AWARE; ERROR_INVALID_PARAMETER otherwise).
WINUSERAPI LONG WINAPI GetDisplayConfigBufferSizes(UINT32 flags, UINT32 *numPathArrayElements, UINT32 *numModeInfoArrayElements);

// The paths and modes; with QDC_ALL_PATHS every source that can drive an
// available target, the active path of a target first. Arrays too small:
// ERROR_INSUFFICIENT_BUFFER. The counts are set to what was written.
WINUSERAPI LONG WINAPI QueryDisplayConfig(
  UINT32 flags,
  UINT32 *numPathArrayElements,
  DISPLAYCONFIG_PATH_INFO *pathArray,
  UINT32 *numModeInfoArrayElements,
  DISPLAYCONFIG_MODE_INFO *modeInfoArray,
  DISPLAYCONFIG_TOPOLOGY_ID *currentTopologyId
);

// Validates or applies a configuration (see <winsim/display_config.h> for the
// flag sets the model implements); ERROR_INVALID_PARAMETER for what Windows
// refuses.
WINUSERAPI LONG WINAPI SetDisplayConfig(
  UINT32 numPathArrayElements,
  DISPLAYCONFIG_PATH_INFO *pathArray,
  UINT32 numModeInfoArrayElements,
  DISPLAYCONFIG_MODE_INFO *modeInfoArray,
  UINT32 flags
);

// Fills the packet the header starts: source and target names, advanced
// colour information (types 9 and, from build 26100, 15).
WINUSERAPI LONG WINAPI DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER *requestPacket);

// Advanced colour state (type 10) and, from build 26100, HDR state (type 16).
WINUSERAPI LONG WINAPI DisplayConfigSetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER *setPacket);
}

// These checks stop the build if a field's width, order or padding changes. They depend on LONG
// being 32 bits and WCHAR 16, even where the host's own long and wchar_t are wider.
static_assert(sizeof(DISPLAYCONFIG_RATIONAL) == 8);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_MODE) == 20);
static_assert(offsetof(DISPLAYCONFIG_SOURCE_MODE, position) == 12);
static_assert(sizeof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO) == 48);
// 16 bytes of type, id and adapter, then a union as large as its biggest member, the 48-byte
// target mode.
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64);
static_assert(offsetof(DISPLAYCONFIG_MODE_INFO, sourceMode) == 16);
static_assert(sizeof(DISPLAYCONFIG_PATH_SOURCE_INFO) == 20);
static_assert(sizeof(DISPLAYCONFIG_PATH_TARGET_INFO) == 48);
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72);
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, sourceInfo.id) == 8);
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, sourceInfo.modeInfoIdx) == 12);
// The target part starts at 20, right after the source part, and its index word is 12 bytes in.
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, targetInfo.modeInfoIdx) == 32);
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, targetInfo.refreshRate) == 48);
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, targetInfo.targetAvailable) == 60);
static_assert(offsetof(DISPLAYCONFIG_PATH_INFO, flags) == 68);
static_assert(sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER) == 20);
static_assert(offsetof(DISPLAYCONFIG_DEVICE_INFO_HEADER, adapterId) == 8);
static_assert(offsetof(DISPLAYCONFIG_DEVICE_INFO_HEADER, id) == 16);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
static_assert(offsetof(DISPLAYCONFIG_SOURCE_DEVICE_NAME, viewGdiDeviceName) == 20);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);
static_assert(offsetof(DISPLAYCONFIG_TARGET_DEVICE_NAME, flags) == 20);
static_assert(offsetof(DISPLAYCONFIG_TARGET_DEVICE_NAME, monitorFriendlyDeviceName) == 36);
// 36 + 64 characters of 2 bytes = 164; the path's 128 characters then end the record at 420.
static_assert(offsetof(DISPLAYCONFIG_TARGET_DEVICE_NAME, monitorDevicePath) == 164);
static_assert(sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO) == 32);
static_assert(sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2) == 36);
static_assert(sizeof(DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE) == 24);
static_assert(sizeof(DISPLAYCONFIG_SET_HDR_STATE) == 24);
static_assert(offsetof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2, value) == 20);
