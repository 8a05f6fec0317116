/**
 * @file winsim/include/minwindef.h
 * @brief Windows' basic integer types, BOOL, module handles and the
 *        declaration macros. Calling-convention macros expand to nothing.
 *
 * Windows' `long` is 32 bits wide while Linux's is 64: every 32-bit type here
 * is built on a fixed-size integer, never on `long`.
 */
#pragma once

#include "basetsd.h"

#define WINAPI
#define WINAPIV
#define APIENTRY
#define CALLBACK
#define WINBASEAPI
#define WINUSERAPI
#define FAR
#define NEAR
#define CONST const
#define VOID void

#ifndef TRUE
  #define TRUE 1
#endif
#ifndef FALSE
  #define FALSE 0
#endif

#define MAX_PATH 260

typedef int BOOL;
typedef BOOL *PBOOL;
typedef BOOL *LPBOOL;
typedef std::uint8_t BYTE;
typedef BYTE *PBYTE;
typedef BYTE *LPBYTE;
typedef std::uint8_t BOOLEAN;
typedef std::uint16_t WORD;
typedef WORD *PWORD;
typedef std::uint32_t DWORD;
typedef DWORD *PDWORD;
typedef DWORD *LPDWORD;
typedef int INT;
typedef unsigned int UINT;
typedef UINT *PUINT;
typedef std::uint32_t ULONG;
typedef ULONG *PULONG;
typedef std::uint16_t USHORT;
typedef std::uint8_t UCHAR;
typedef float FLOAT;
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;

// Windows declares these as returning INT_PTR. Here they return nothing:
// g++ warns (-Wcast-function-type) when such a pointer is cast to the
// export's real type, except for `void (*)()`, which matches every function
// type. Callers always cast to the real type first, so nothing else changes.
typedef void(WINAPI *FARPROC)();
typedef void(WINAPI *PROC)();

// Module handles are distinct pointer types, as with Windows' STRICT.
struct HINSTANCE__ {
  int unused;
};
typedef HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;

#define LOWORD(value) ((WORD) (((DWORD_PTR) (value)) & 0xffff))
#define HIWORD(value) ((WORD) ((((DWORD_PTR) (value)) >> 16) & 0xffff))
#define LOBYTE(value) ((BYTE) (((DWORD_PTR) (value)) & 0xff))
#define HIBYTE(value) ((BYTE) ((((DWORD_PTR) (value)) >> 8) & 0xff))
#define MAKEWORD(low, high) ((WORD) (((BYTE) (low)) | ((WORD) ((BYTE) (high))) << 8))
#define MAKELONG(low, high) ((LONG) (((WORD) (low)) | ((DWORD) ((WORD) (high))) << 16))

static_assert(sizeof(BOOL) == 4);
static_assert(sizeof(BYTE) == 1);
static_assert(sizeof(WORD) == 2);
static_assert(sizeof(DWORD) == 4);
static_assert(sizeof(ULONG) == 4);
static_assert(sizeof(UINT) == 4);
