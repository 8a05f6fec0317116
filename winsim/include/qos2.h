/**
 * @file winsim/include/qos2.h
 * @brief The qWAVE quality-of-service interface: versions, traffic types and
 *        flows. The functions live in "qwave.dll", which programs load at
 *        run time; in the substitute it is a simulated module (see
 *        <winsim/qos.h>).
 */
#pragma once

#include "winsock2.h"

typedef struct _QOS_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
} QOS_VERSION, *PQOS_VERSION;

typedef enum _QOS_TRAFFIC_TYPE {
  QOSTrafficTypeBestEffort = 0,
  QOSTrafficTypeBackground = 1,
  QOSTrafficTypeExcellentEffort = 2,
  QOSTrafficTypeAudioVideo = 3,
  QOSTrafficTypeVoice = 4,
  QOSTrafficTypeControl = 5,
} QOS_TRAFFIC_TYPE, *PQOS_TRAFFIC_TYPE;

typedef ULONG QOS_FLOWID, *PQOS_FLOWID;

#define QOS_NON_ADAPTIVE_FLOW 0x00000002

extern "C" {
BOOL WINAPI QOSCreateHandle(PQOS_VERSION Version, PHANDLE QOSHandle);
BOOL WINAPI QOSAddSocketToFlow(HANDLE QOSHandle, SOCKET Socket, PSOCKADDR DestAddr, QOS_TRAFFIC_TYPE TrafficType, DWORD Flags, PQOS_FLOWID FlowId);
BOOL WINAPI QOSRemoveSocketFromFlow(HANDLE QOSHandle, SOCKET Socket, QOS_FLOWID FlowId, DWORD Flags);
}
