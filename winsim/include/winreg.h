/**
 * @file winsim/include/winreg.h
 * @brief Registry keys: the predefined keys and their per-user mapping.
 *
 * Only what mapping a user's hives needs is modelled: opening the classes
 * root and the current-user key of a user, overriding HKEY_CLASSES_ROOT and
 * HKEY_CURRENT_USER for the process, and closing keys. The file
 * associations that the mapped keys stand for are the table that
 * <winsim/process.h> sets.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

// Registry key handles, declared as Windows' STRICT does.
struct HKEY__;
typedef HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef LONG LSTATUS;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY) (ULONG_PTR) ((LONG) 0x80000000))
#define HKEY_CURRENT_USER ((HKEY) (ULONG_PTR) ((LONG) 0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY) (ULONG_PTR) ((LONG) 0x80000002))
#define HKEY_USERS ((HKEY) (ULONG_PTR) ((LONG) 0x80000003))

#define KEY_READ 0x00020019
#define KEY_ALL_ACCESS 0x000F003F

extern "C" {

// The classes root of the token's user (ERROR_INVALID_HANDLE for a handle
// that is no token). dwOptions must be 0.
WINBASEAPI LSTATUS WINAPI RegOpenUserClassesRoot(HANDLE hToken, DWORD dwOptions, REGSAM samDesired, PHKEY phkResult);

// HKEY_CURRENT_USER of the user the calling thread acts as.
WINBASEAPI LSTATUS WINAPI RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult);

// Maps HKEY_CLASSES_ROOT or HKEY_CURRENT_USER (ERROR_INVALID_HANDLE for
// another key) to an open key for the whole process; hNewHKey NULL restores
// the default mapping.
WINBASEAPI LSTATUS WINAPI RegOverridePredefKey(HKEY hKey, HKEY hNewHKey);

// Predefined keys close without effect; an unknown key: ERROR_INVALID_HANDLE.
WINBASEAPI LSTATUS WINAPI RegCloseKey(HKEY hKey);
}
