/**
 * @file winsim/include/winnt.h
 * @brief Characters, LONG, HANDLE, HRESULT, LUID, LARGE_INTEGER and the
 *        language identifiers.
 *
 * `wchar_t` is 32 bits wide on Linux, so WCHAR is `char16_t`: UTF-16 text is
 * `std::basic_string<WCHAR>`.
 */
#pragma once

#include "minwindef.h"

typedef char CHAR;
typedef std::int16_t SHORT;
typedef std::int32_t LONG;
typedef LONG *PLONG;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef char16_t WCHAR;

typedef CHAR *PSTR;
typedef CHAR *LPSTR;
typedef CHAR *PCHAR;
typedef const CHAR *PCSTR;
typedef const CHAR *LPCSTR;
typedef const CHAR *LPCCH;
typedef WCHAR *PWSTR;
typedef WCHAR *LPWSTR;
typedef WCHAR *PWCHAR;
typedef const WCHAR *PCWSTR;
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *LPCWCH;

typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef HANDLE *LPHANDLE;

typedef LONG HRESULT;

// A security descriptor is opaque to its users; the substitute's describe a
// file's access only (see <sddl.h> and GetFileSecurityW).
typedef PVOID PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION;
#define DACL_SECURITY_INFORMATION 0x00000004

#define DELETE 0x00010000
#define SYNCHRONIZE 0x00100000
#define STANDARD_RIGHTS_ALL 0x001F0000

// Reasons a library's entry point is called with.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

typedef WORD LANGID;

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };

  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;

  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };

  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;

  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define MAKELANGID(primary, sub) ((((WORD) (sub)) << 10) | (WORD) (primary))
#define PRIMARYLANGID(language) ((WORD) (language) & 0x3ff)
#define SUBLANGID(language) ((WORD) (language) >> 10)
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
#define LANG_SYSTEM_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)

static_assert(sizeof(LONG) == 4);
static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(HANDLE) == sizeof(void *));
static_assert(sizeof(HRESULT) == 4);
static_assert(sizeof(LUID) == 8 && offsetof(LUID, HighPart) == 4);
static_assert(sizeof(LARGE_INTEGER) == 8 && offsetof(LARGE_INTEGER, HighPart) == 4);
static_assert(sizeof(ULARGE_INTEGER) == 8);
