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
#define OPEN_ALWAYS 4

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_ATTRIBUTE_NORMAL 0x00000080

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002

extern "C" {

// Opens a file, GENERIC_READ and/or GENERIC_WRITE; other access rights give
// ERROR_INVALID_PARAMETER, as do the dispositions not defined above and a
// template file. Sharing, attributes and flags are accepted and change
// nothing. A file that CREATE_NEW or CREATE_ALWAYS creates gets the access
// of lpSecurityAttributes->lpSecurityDescriptor exactly (ERROR_INVALID_SECURITY_DESCR
// for a descriptor the substitute did not make), else the folder's default.
// CREATE_ALWAYS over an existing file empties it, keeps its access and sets
// ERROR_ALREADY_EXISTS. OPEN_ALWAYS opens the file or creates it, and sets
// ERROR_ALREADY_EXISTS when it was there. Failure: INVALID_HANDLE_VALUE.
// Close with CloseHandle.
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

// Locks a byte range of an open file (Linux open-file-description locks), so
// that it excludes other handles in this process and in other processes
// alike. The range starts at lpOverlapped->Offset/OffsetHigh, which must be
// given (ERROR_INVALID_PARAMETER otherwise), as must a non-zero length.
// LOCKFILE_EXCLUSIVE_LOCK needs a handle opened for writing. Without
// LOCKFILE_FAIL_IMMEDIATELY it waits until the range is free; with it, a
// range held elsewhere gives ERROR_LOCK_VIOLATION. Closing the handle (or
// the end of the process) releases its locks.
WINBASEAPI BOOL WINAPI LockFileEx(
  HANDLE hFile,
  DWORD dwFlags,
  DWORD dwReserved,
  DWORD nNumberOfBytesToLockLow,
  DWORD nNumberOfBytesToLockHigh,
  LPOVERLAPPED lpOverlapped
);

// Releases a range locked by LockFileEx through the same handle.
WINBASEAPI BOOL WINAPI UnlockFileEx(
  HANDLE hFile,
  DWORD dwReserved,
  DWORD nNumberOfBytesToUnlockLow,
  DWORD nNumberOfBytesToUnlockHigh,
  LPOVERLAPPED lpOverlapped
);

// Deletes a file; a folder gives ERROR_ACCESS_DENIED.
WINBASEAPI BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
}
