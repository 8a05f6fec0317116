/**
 * @file winsim/include/fileinfoapi.h
 * @brief What Windows' fileapi.h and winbase.h declare beyond fileapi.h
 *        here: attributes, folders, reading, copying and private-profile
 *        (INI) files.
 *
 * Paths go through the machine model when one is set (<winsim/machine.h>):
 * "C:\..." then names a folder of the model's volume. A symbolic link
 * carries FILE_ATTRIBUTE_REPARSE_POINT. Each function can be made to fail
 * through `winsim::fail_next` under its own name.
 */
#pragma once

#include "minwinbase.h"
#include "winnt.h"

#define INVALID_FILE_ATTRIBUTES ((DWORD) -1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000

extern "C" {

// The attributes of a file or folder (not following a symbolic link);
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
WINBASEAPI DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);

// ERROR_ALREADY_EXISTS when the path exists, ERROR_PATH_NOT_FOUND without
// the parent folder. Security attributes are ignored.
WINBASEAPI BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Reads up to nNumberOfBytesToRead at the file position; 0 bytes read at the
// end of the file. lpOverlapped must be NULL.
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);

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
