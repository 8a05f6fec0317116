/**
 * @file winsim/include/winver_conditions.h
 * @brief Comparing the running Windows version with a required one.
 *
 * Windows declares the record and the condition mask in winnt.h and
 * VerifyVersionInfoA in winbase.h; here they come with <windows.h>. The
 * running version is 10.0 with the build that <winsim/display_config.h> sets.
 */
#pragma once

#include <cstddef>

#include "minwindef.h"
#include "winnt.h"

typedef struct _OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

typedef ULONGLONG DWORDLONG;

#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5

extern "C" {

// Adds the comparison for one field (three bits per field) to the mask.
WINBASEAPI ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);

// Compares major version, minor version and build number, in that order of
// significance, with the running system. Not met: FALSE with
// ERROR_OLD_WIN_VERSION. A size other than sizeof(OSVERSIONINFOEXA), an
// empty type mask or other fields: FALSE with ERROR_INVALID_PARAMETER.
WINBASEAPI BOOL WINAPI VerifyVersionInfoA(LPOSVERSIONINFOEXA lpVersionInformation, DWORD dwTypeMask, DWORDLONG dwlConditionMask);
}

static_assert(sizeof(OSVERSIONINFOEXA) == 156);
