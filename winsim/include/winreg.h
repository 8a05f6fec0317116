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

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// Types RegGetValue accepts.
#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
#define RRF_RT_ANY 0x0000ffff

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

// A value below a predefined key, as <winsim/registry.h> stores it: a missing
// key or value gives ERROR_FILE_NOT_FOUND, a type outside dwFlags
// ERROR_UNSUPPORTED_TYPE (1630), a buffer too small ERROR_MORE_DATA with the
// size in *pcbData. Keys other than the predefined ones: ERROR_INVALID_HANDLE.
WINBASEAPI LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData, LPDWORD pcbData);

// Predefined keys close without effect; an unknown key: ERROR_INVALID_HANDLE.
WINBASEAPI LSTATUS WINAPI RegCloseKey(HKEY hKey);

// Opens a key below HKEY_LOCAL_MACHINE that the machine model holds
// ("SYSTEM\CurrentControlSet\Control\MiniNT" in Windows PE);
// ERROR_FILE_NOT_FOUND for any other. Close with RegCloseKey.
WINBASEAPI LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
}
