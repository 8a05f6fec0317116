/**
 * @file winsim/include/processenv.h
 * @brief The host process's environment variables.
 *
 * The substitute's environment is the real Linux one. Names compare without
 * regard to ASCII letter case, as on Windows: setting "path" changes "PATH"
 * and keeps its spelling.
 */
#pragma once

#include "winnt.h"

typedef WCHAR *LPWCH;

extern "C" {

// A copy of the environment: "name=value" strings, each ended by a NUL, then
// one more NUL. Release it with FreeEnvironmentStringsW.
// The process's command line as Windows would hold it: the real arguments,
// each with blanks or quotes quoted, joined by blanks. Valid for the life of
// the process.
WINBASEAPI LPWSTR WINAPI GetCommandLineW(void);

WINBASEAPI LPWCH WINAPI GetEnvironmentStringsW(void);
WINBASEAPI BOOL WINAPI FreeEnvironmentStringsW(LPWCH penv);

// lpValue NULL removes the variable. A name that is empty or holds '=':
// ERROR_INVALID_PARAMETER.
WINBASEAPI BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

// The value's length without its terminator; when nSize cannot hold value
// and terminator, the size needed (terminator included) and nothing copied.
// 0 with ERROR_ENVVAR_NOT_FOUND for an unset variable.
WINBASEAPI DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// Replaces each "%name%" of a set variable by its value (unset ones stay as
// written). Returns the size of the result with its terminator; when nSize
// cannot hold it, that size and nothing copied.
WINBASEAPI DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
}
