/**
 * @file winsim/include/winbase.h
 * @brief System message texts (FormatMessageA), local memory blocks and
 *        moving files.
 */
#pragma once

#include <cstdarg>

#include "winnt.h"

#define INFINITE 0xFFFFFFFF

#define SHUTDOWN_NORETRY 0x00000001

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

typedef HANDLE HLOCAL;

typedef DWORD EXECUTION_STATE;
#define ES_SYSTEM_REQUIRED ((DWORD) 0x00000001)
#define ES_DISPLAY_REQUIRED ((DWORD) 0x00000002)
#define ES_CONTINUOUS ((DWORD) 0x80000000)

extern "C" {

// Writes the system text of a message (with its closing "\r\n") and returns
// its length without the terminator. Only system messages are known
// (FORMAT_MESSAGE_FROM_SYSTEM); inserts are left as they are with
// FORMAT_MESSAGE_IGNORE_INSERTS and refused without it, as are line-width
// limits. Every language gets the English text. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer points to an LPSTR that receives a
// block to release with LocalFree. Failure: 0 and the last error
// (ERROR_MR_MID_NOT_FOUND for an unknown code, ERROR_INSUFFICIENT_BUFFER when
// nSize cannot hold the text and its terminator).
WINBASEAPI DWORD WINAPI FormatMessageA(
  DWORD dwFlags,
  LPCVOID lpSource,
  DWORD dwMessageId,
  DWORD dwLanguageId,
  LPSTR lpBuffer,
  DWORD nSize,
  va_list *Arguments
);

// Fixed blocks only (LMEM_FIXED, optionally LMEM_ZEROINIT); NULL with
// ERROR_NOT_ENOUGH_MEMORY when memory runs out.
WINBASEAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Releases a block of LocalAlloc (NULL is accepted); returns NULL.
WINBASEAPI HLOCAL WINAPI LocalFree(HLOCAL hMem);

// Renames a file within its volume (rename(2)). An existing target is
// replaced with MOVEFILE_REPLACE_EXISTING (a folder target gives
// ERROR_ACCESS_DENIED) and is kept with ERROR_ALREADY_EXISTS without it.
// MOVEFILE_WRITE_THROUGH returns once the rename is on the disk (the folder
// is synced). Another volume gives ERROR_NOT_SAME_DEVICE, as
// MOVEFILE_COPY_ALLOWED is not modelled; other flags ERROR_INVALID_PARAMETER.
// Can be made to fail through `winsim::fail_next("MoveFileExW", ...)`.
WINBASEAPI BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

// Recorded for tests (<winsim/dxgi.h>); returns the previous state.
WINBASEAPI EXECUTION_STATE WINAPI SetThreadExecutionState(EXECUTION_STATE esFlags);

#define REPLACEFILE_WRITE_THROUGH 0x00000001

// Puts the replacement file in place of the replaced one, which must exist;
// no backup file is modelled (lpBackupFileName must be NULL). A replaced
// file held open without FILE_SHARE_DELETE gives
// ERROR_UNABLE_TO_REMOVE_REPLACED and leaves both files as they were.
WINBASEAPI BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved);
}
