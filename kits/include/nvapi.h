/**
 * @file kits/include/nvapi.h
 * @brief The part of NVIDIA's NvAPI that the host uses: driver settings
 *        (DRS) sessions, profiles, applications and settings, with the
 *        vendor's names, record layouts and status codes.
 *
 * Entry points are not declared here: the host defines its own forwarding
 * functions under these names and resolves the driver's through
 * `nvapi_QueryInterface` at run time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint32_t NvU32;
typedef std::uint16_t NvU16;
typedef std::uint8_t NvU8;

/** Status of every NvAPI call; 0 is success, failures are negative. */
typedef enum _NvAPI_Status {
  NVAPI_OK = 0,
  NVAPI_ERROR = -1,
  NVAPI_LIBRARY_NOT_FOUND = -2,
  NVAPI_API_NOT_INITIALIZED = -4,
  NVAPI_NOT_SUPPORTED = -104,
  NVAPI_SETTING_NOT_FOUND = -160,
} NvAPI_Status;

#define NVAPI_SHORT_STRING_MAX 64
#define NVAPI_UNICODE_STRING_MAX 2048
#define NVAPI_BINARY_DATA_MAX 4096

typedef char NvAPI_ShortString[NVAPI_SHORT_STRING_MAX];
typedef NvU16 NvAPI_UnicodeString[NVAPI_UNICODE_STRING_MAX];

typedef struct NvDRSSessionHandle__ {
  int unused;
} *NvDRSSessionHandle;

typedef struct NvDRSProfileHandle__ {
  int unused;
} *NvDRSProfileHandle;

/** Record version: the structure's size in the low 16 bits, its version above. */
#define MAKE_NVAPI_VERSION(type, version) (NvU32)(sizeof(type) | ((version) << 16))

typedef enum _NVDRS_SETTING_TYPE {
  NVDRS_DWORD_TYPE = 0,
  NVDRS_BINARY_TYPE,
  NVDRS_STRING_TYPE,
  NVDRS_WSTRING_TYPE,
} NVDRS_SETTING_TYPE;

typedef enum _NVDRS_SETTING_LOCATION {
  NVDRS_CURRENT_PROFILE_LOCATION = 0,
  NVDRS_GLOBAL_PROFILE_LOCATION,
  NVDRS_BASE_PROFILE_LOCATION,
  NVDRS_DEFAULT_PROFILE_LOCATION,
} NVDRS_SETTING_LOCATION;

typedef struct _NVDRS_BINARY_SETTING {
  NvU32 valueLength;
  NvU8 valueData[NVAPI_BINARY_DATA_MAX];
} NVDRS_BINARY_SETTING;

typedef struct _NVDRS_SETTING_V1 {
  NvU32 version;
  NvAPI_UnicodeString settingName;
  NvU32 settingId;
  NVDRS_SETTING_TYPE settingType;
  NVDRS_SETTING_LOCATION settingLocation;
  NvU32 isCurrentPredefined;
  NvU32 isPredefinedValid;

  union {
    NvU32 u32PredefinedValue;
    NVDRS_BINARY_SETTING binaryPredefinedValue;
    NvAPI_UnicodeString wszPredefinedValue;
  };

  union {
    NvU32 u32CurrentValue;
    NVDRS_BINARY_SETTING binaryCurrentValue;
    NvAPI_UnicodeString wszCurrentValue;
  };
} NVDRS_SETTING_V1;

typedef NVDRS_SETTING_V1 NVDRS_SETTING;
#define NVDRS_SETTING_VER1 MAKE_NVAPI_VERSION(NVDRS_SETTING_V1, 1)
#define NVDRS_SETTING_VER NVDRS_SETTING_VER1

typedef struct _NVDRS_PROFILE_V1 {
  NvU32 version;
  NvAPI_UnicodeString profileName;
  NvU32 gpuSupport;
  NvU32 isPredefined;
  NvU32 numOfApps;
  NvU32 numOfSettings;
} NVDRS_PROFILE_V1;

typedef NVDRS_PROFILE_V1 NVDRS_PROFILE;
#define NVDRS_PROFILE_VER1 MAKE_NVAPI_VERSION(NVDRS_PROFILE_V1, 1)
#define NVDRS_PROFILE_VER NVDRS_PROFILE_VER1

typedef struct _NVDRS_APPLICATION_V1 {
  NvU32 version;
  NvU32 isPredefined;
  NvAPI_UnicodeString appName;
  NvAPI_UnicodeString userFriendlyName;
  NvAPI_UnicodeString launcher;
} NVDRS_APPLICATION_V1;

typedef struct _NVDRS_APPLICATION_V4 {
  NvU32 version;
  NvU32 isPredefined;
  NvAPI_UnicodeString appName;
  NvAPI_UnicodeString userFriendlyName;
  NvAPI_UnicodeString launcher;
  NvAPI_UnicodeString fileInFolder;
  NvU32 isMetro : 1;
  NvU32 isCommandLine : 1;
  NvU32 reserved : 30;
  NvAPI_UnicodeString commandLine;
} NVDRS_APPLICATION_V4;

typedef NVDRS_APPLICATION_V4 NVDRS_APPLICATION;
#define NVDRS_APPLICATION_VER_V1 MAKE_NVAPI_VERSION(NVDRS_APPLICATION_V1, 1)
#define NVDRS_APPLICATION_VER_V4 MAKE_NVAPI_VERSION(NVDRS_APPLICATION_V4, 4)

static_assert(sizeof(NVDRS_SETTING_V1) == 12320);
static_assert(offsetof(NVDRS_SETTING_V1, u32CurrentValue) == 8220);
static_assert(sizeof(NVDRS_PROFILE_V1) == 4116);
static_assert(sizeof(NVDRS_APPLICATION_V1) == 12296);
static_assert(sizeof(NVDRS_APPLICATION_V4) == 20492);
static_assert(NVDRS_SETTING_VER1 == 0x13020);
static_assert(NVDRS_PROFILE_VER1 == 0x11014);
static_assert(NVDRS_APPLICATION_VER_V1 == 0x13008);

/** Driver setting ids and values the host changes. */
#define OGL_CPL_PREFER_DXPRESENT_ID 0x20D690F8
#define OGL_CPL_PREFER_DXPRESENT_PREFER_ENABLED 0x00000001
#define PREFERRED_PSTATE_ID 0x1057EB71
#define PREFERRED_PSTATE_PREFER_MAX 0x00000001
