/**
 * @file winsim/include/errhandlingapi.h
 * @brief The calling thread's last-error value.
 */
#pragma once

#include "minwindef.h"

extern "C" {

// The last-error value of the calling thread; each thread has its own, 0 at start.
WINBASEAPI DWORD WINAPI GetLastError(void);
WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode);
}
