/**
 * @file winsim/include/winver.h
 * @brief File version resources: the fixed file information of a PE file.
 *
 * The substitute reads the RT_VERSION resource of a real PE file (32- or
 * 64-bit). A file that is no PE image, is cut short, or has no version
 * resource fails with ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_BAD_EXE_FORMAT;
 * a missing file with ERROR_FILE_NOT_FOUND. VerQueryValueW answers only the
 * root block "\\".
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDL

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

#ifdef __cplusplus
extern "C" {
#endif

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen);

#ifdef __cplusplus
}
#endif
