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

#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define INVALID_FILE_ATTRIBUTES ((DWORD) -1)

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002

extern "C" {

// Opens a file, GENERIC_READ and/or GENERIC_WRITE; other access rights give
// ERROR_INVALID_PARAMETER, as do the dispositions not defined above and a
// template file. Sharing, attributes and flags are accepted and change
// nothing, but for FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link at the path
// is not followed. Windows would open the link itself; the substitute cannot
// hand out a link as a file and fails with ERROR_CANT_RESOLVE_FILENAME (under
// CREATE_NEW the link is an existing file: ERROR_FILE_EXISTS, with or
// without the flag). A file that CREATE_NEW or CREATE_ALWAYS creates gets the access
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

// Deletes a file; a folder gives ERROR_ACCESS_DENIED, a file held open
// without FILE_SHARE_DELETE ERROR_SHARING_VIOLATION.
WINBASEAPI BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

// Reads up to nNumberOfBytesToRead bytes at the file position (fewer at the
// end of the file). lpOverlapped must be NULL.
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);

WINBASEAPI BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);

// Moves the file position (FILE_BEGIN, FILE_CURRENT, FILE_END).
WINBASEAPI BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);

// Cuts or extends the file at the file position.
WINBASEAPI BOOL WINAPI SetEndOfFile(HANDLE hFile);

// One level; an existing folder or file gives ERROR_ALREADY_EXISTS.
// Security attributes are not modelled and must be NULL.
WINBASEAPI BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE (a file) and, for a symbolic link
// (not followed), FILE_ATTRIBUTE_REPARSE_POINT; paths go through the machine
// model when one is set; INVALID_FILE_ATTRIBUTES
// when the path does not exist.
WINBASEAPI DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);

typedef enum _FILE_INFO_BY_HANDLE_CLASS {
  FileDispositionInfo = 4,
} FILE_INFO_BY_HANDLE_CLASS;

typedef struct _FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFO;

// FileDispositionInfo only: a handle opened with DELETE access marks its
// file for deletion (or clears the mark); the file goes when the handle closes.
WINBASEAPI BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass, LPVOID lpFileInformation, DWORD dwBufferSize);
}
