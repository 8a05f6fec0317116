/**
 * @file winsim/include/wtsapi32.h
 * @brief The console session and its user's token, as modelled.
 */
#pragma once

#include "winnt.h"

extern "C" {

// 1 while a user is logged on at the console (<winsim/process.h>), else
// 0xFFFFFFFF.
WINBASEAPI DWORD WINAPI WTSGetActiveConsoleSessionId(void);

// The console user's primary token, for the system account only
// (ERROR_PRIVILEGE_NOT_HELD otherwise); ERROR_NO_TOKEN for a session that is
// not the active console session.
BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
}
