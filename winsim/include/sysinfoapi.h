/**
 * @file winsim/include/sysinfoapi.h
 * @brief The system folder and the UTC clock, served by the machine model
 *        (<winsim/machine.h>) where it sets them.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

extern "C" {

// The model's clock when one is set, else the real UTC time.
WINBASEAPI VOID WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);

// "X:\Windows\System32" with a machine model, "C:\Windows\System32"
// without. Returns the length without the terminator, or the size needed
// (with it) when uSize is too small.
WINBASEAPI UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
}
