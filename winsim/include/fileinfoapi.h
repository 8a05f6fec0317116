/**
 * @file winsim/include/fileinfoapi.h
 * @brief What Windows' winbase.h declares beyond our fileapi.h and
 *        winbase.h: copying and private-profile (INI) files, and more
 *        attribute values.
 *
 * Paths go through the machine model when one is set (<winsim/machine.h>):
 * "C:\..." then names a folder of the model's volume. A symbolic link
 * carries FILE_ATTRIBUTE_REPARSE_POINT. Each function can be made to fail
 * through `winsim::fail_next` under its own name.
 */
#pragma once

#include "fileapi.h"
#include "minwinbase.h"
#include "winnt.h"

#define INVALID_FILE_ATTRIBUTES ((DWORD) -1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000

extern "C" {

// Copies the bytes; with bFailIfExists an existing target gives
// ERROR_FILE_EXISTS.
WINBASEAPI BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

// Windows' private-profile semantics: sections and keys compare without
// regard to ASCII case, whitespace around names and values is dropped, one
// pair of enclosing quotes is stripped from a value. A file with a UTF-16LE
// byte-order mark is read and rewritten as UTF-16LE, any other as UTF-8. A
// missing file, section or key gives the default. The value is cut to
// nSize - 1 characters, and that count returned, when it does not fit.
// Listing sections or keys (a NULL name) is not modelled.
WINBASEAPI DWORD WINAPI GetPrivateProfileStringW(
  LPCWSTR lpAppName,
  LPCWSTR lpKeyName,
  LPCWSTR lpDefault,
  LPWSTR lpReturnedString,
  DWORD nSize,
  LPCWSTR lpFileName
);

// Sets one key (adding the section and the file when missing); a NULL value
// removes the key. Deleting a whole section (NULL key) is not modelled.
WINBASEAPI BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);
}
