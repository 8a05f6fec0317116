/**
 * @file scripts/windows-check/compat.h
 * @brief Declarations that the Windows code uses but mingw-w64's headers
 *        lack. Used only by scripts/check-windows-build.sh, force-included
 *        before every translation unit; each entry follows the Windows SDK.
 */
#pragma once

#include <windows.h>

// processthreadsapi.h, Windows 10 1607 and later.
extern "C" WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);

// winerror.h: the DNS service's "request pending" answer (DnsServiceRegister).
#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

// wingdi.h, Windows 11 24H2 (build 26100) and later: the HDR state packets
// that take over from the advanced-colour ones.
#define DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO_2 static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(15)
#define DISPLAYCONFIG_DEVICE_INFO_SET_HDR_STATE static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(16)

typedef enum {
  DISPLAYCONFIG_ADVANCED_COLOR_MODE_SDR,
  DISPLAYCONFIG_ADVANCED_COLOR_MODE_WCG,
  DISPLAYCONFIG_ADVANCED_COLOR_MODE_HDR
} DISPLAYCONFIG_ADVANCED_COLOR_MODE;

typedef struct _DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2 {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  union {
    struct {
      UINT32 advancedColorSupported : 1;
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

static_assert(sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2) == 36);
static_assert(sizeof(DISPLAYCONFIG_SET_HDR_STATE) == 24);

// synchapi.h, Windows 10 1803 and later.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  #define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// qos2.h: mingw-w64 names the flow id's pointer type before declaring it.
typedef UINT32 QOS_FLOWID, *PQOS_FLOWID;

// ws2ipdef.h, Windows 10 1703 and later: the segment size of a UDP send.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif

// qos2.h: a flow whose marking qWAVE keeps fixed.
#ifndef QOS_NON_ADAPTIVE_FLOW
#define QOS_NON_ADAPTIVE_FLOW 0x00000002
#endif
