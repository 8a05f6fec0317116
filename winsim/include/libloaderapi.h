/**
 * @file winsim/include/libloaderapi.h
 * @brief Loading modules and finding their exports.
 *
 * A module name is first matched against the simulated modules tests
 * install through <winsim/modules.h> (case-insensitive; a bare name matches
 * by file name in any folder), then loaded as a real shared library with
 * dlopen. Paths may use '\' or '/' as separator; a name without an extension
 * gets ".dll", as on Windows. Failures set ERROR_MOD_NOT_FOUND (nothing to
 * load), ERROR_BAD_EXE_FORMAT (a file that is not a loadable library) or
 * ERROR_INVALID_PARAMETER (bad flags or arguments).
 */
#pragma once

#include "winnt.h"

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

extern "C" {

// hFile must be NULL. Loading the module files themselves is modelled; the
// data-file and image-resource modes are not and fail with
// ERROR_INVALID_PARAMETER, as does LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR with a
// name that is not a full path. Each successful call adds a reference that
// FreeLibrary drops.
WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
WINBASEAPI HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
WINBASEAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);

// The handle of a module already loaded in the process (no reference added);
// NULL names the program itself. Not loaded: NULL with ERROR_MOD_NOT_FOUND.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);

// The export of that name; NULL with ERROR_PROC_NOT_FOUND when the module has
// none (ordinals are never found), NULL with ERROR_MOD_NOT_FOUND for a handle
// that names no loaded module.
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// Drops one reference; the module is unloaded with the last one. An unknown
// handle gives FALSE with ERROR_INVALID_HANDLE.
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);

// The file of a loaded module, or of the program for NULL. A buffer too small
// receives the truncated, terminated path; the result is then nSize with
// ERROR_INSUFFICIENT_BUFFER. Unknown module: 0 with ERROR_MOD_NOT_FOUND.
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// Records the folders later loads may search (readable through
// <winsim/modules.h>); only LOAD_LIBRARY_SEARCH_* flags are accepted.
WINBASEAPI BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags);

// Records the module (readable through <winsim/modules.h>); no thread
// notifications are modelled, so nothing else changes. TRUE for any handle.
WINBASEAPI BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
}
