/**
 * @file winsim/include/fileapi.h
 * @brief Files on disk: create, write, flush and delete, over the Linux file
 *        system.
 *
 * Paths are UTF-16 and reach Linux as UTF-8. Failures set the last error
 * from the Linux error (a missing folder gives ERROR_PATH_NOT_FOUND, an
 * existing file under CREATE_NEW ERROR_FILE_EXISTS, no rights
 * ERROR_ACCESS_DENIED, a full disk ERROR_DISK_FULL). Each function can be
 * made to fail through `winsim::fail_next` under its own name.
 */
#pragma once

#include "minwinbase.h"
#include "winnt.h"

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_ATTRIBUTE_NORMAL 0x00000080

extern "C" {

// Opens a file, GENERIC_READ and/or GENERIC_WRITE; other access rights give
// ERROR_INVALID_PARAMETER, as do the dispositions not defined above and a
// template file. Sharing, attributes and flags are accepted and change
// nothing. A file that CREATE_NEW or CREATE_ALWAYS creates gets the access
// of lpSecurityAttributes->lpSecurityDescriptor exactly (ERROR_INVALID_SECURITY_DESCR
// for a descriptor the substitute did not make), else the folder's default.
// CREATE_ALWAYS over an existing file empties it, keeps its access and sets
// ERROR_ALREADY_EXISTS. Failure: INVALID_HANDLE_VALUE. Close with CloseHandle.
WINBASEAPI HANDLE WINAPI CreateFileW(
  LPCWSTR lpFileName,
  DWORD dwDesiredAccess,
  DWORD dwShareMode,
  LPSECURITY_ATTRIBUTES lpSecurityAttributes,
  DWORD dwCreationDisposition,
  DWORD dwFlagsAndAttributes,
  HANDLE hTemplateFile
);

// Writes every byte at the file position, or fails. lpOverlapped must be NULL
// (ERROR_INVALID_PARAMETER otherwise). *lpNumberOfBytesWritten is set to the
// bytes written, 0 on failure.
WINBASEAPI BOOL WINAPI WriteFile(
  HANDLE hFile,
  LPCVOID lpBuffer,
  DWORD nNumberOfBytesToWrite,
  LPDWORD lpNumberOfBytesWritten,
  LPOVERLAPPED lpOverlapped
);

// Puts what was written on the disk (fsync).
WINBASEAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile);

// Deletes a file; a folder gives ERROR_ACCESS_DENIED.
WINBASEAPI BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
}
