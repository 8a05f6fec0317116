/**
 * @file winsim/include/stringapiset.h
 * @brief Conversion between UTF-8 and UTF-16.
 *
 * CP_UTF8 is converted as Windows does, and CP_ACP the same way (the
 * substitute's ANSI code page is UTF-8); other code pages fail with
 * ERROR_INVALID_PARAMETER. A length of -1 means "up to and including the
 * terminator". An output size of 0 asks for the size needed; a smaller
 * buffer fails with ERROR_INSUFFICIENT_BUFFER. Ill-formed input (invalid
 * UTF-8, unpaired surrogates) fails with ERROR_NO_UNICODE_TRANSLATION under
 * MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS and becomes U+FFFD without
 * them. Results count characters written; 0 means failure.
 */
#pragma once

#include "winnls.h"
#include "winnt.h"

extern "C" {

WINBASEAPI int WINAPI MultiByteToWideChar(
  UINT CodePage,
  DWORD dwFlags,
  LPCCH lpMultiByteStr,
  int cbMultiByte,
  LPWSTR lpWideCharStr,
  int cchWideChar
);

// For UTF-8 both default-character arguments must be NULL
// (ERROR_INVALID_PARAMETER otherwise).
WINBASEAPI int WINAPI WideCharToMultiByte(
  UINT CodePage,
  DWORD dwFlags,
  LPCWCH lpWideCharStr,
  int cchWideChar,
  LPSTR lpMultiByteStr,
  int cbMultiByte,
  LPCCH lpDefaultChar,
  LPBOOL lpUsedDefaultChar
);
}
