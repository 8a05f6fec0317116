/**
 * @file winsim/include/wlanapi.h
 * @brief Records and constants of the WLAN API ("wlanapi.dll"), whose
 *        functions the host resolves at run time. The substitute's
 *        "wlanapi.dll" is a simulated module (winsim/tuning.h).
 */
#pragma once

#include "guiddef.h"
#include "winnt.h"

#define WLAN_MAX_NAME_LENGTH 256

typedef enum _WLAN_INTERFACE_STATE {
  wlan_interface_state_not_ready = 0,
  wlan_interface_state_connected = 1,
  wlan_interface_state_disconnected = 4,
} WLAN_INTERFACE_STATE;

typedef enum _WLAN_INTF_OPCODE {
  wlan_intf_opcode_media_streaming_mode = 3,
} WLAN_INTF_OPCODE;

typedef struct _WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
  WLAN_INTERFACE_STATE isState;
} WLAN_INTERFACE_INFO, *PWLAN_INTERFACE_INFO;

typedef struct _WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_INTERFACE_INFO InterfaceInfo[1];
} WLAN_INTERFACE_INFO_LIST, *PWLAN_INTERFACE_INFO_LIST;

static_assert(sizeof(WLAN_INTERFACE_INFO) == 532);
