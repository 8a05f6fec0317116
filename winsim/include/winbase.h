/**
 * @file winsim/include/winbase.h
 * @brief System message texts (FormatMessageA) and local memory blocks.
 */
#pragma once

#include <cstdarg>

#include "winnt.h"

#define INFINITE 0xFFFFFFFF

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

typedef HANDLE HLOCAL;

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
}
