/**
 * @file winsim/include/shlwapi.h
 * @brief The shell's path, URL and file-association helpers.
 *
 * File associations are a small table set through <winsim/process.h>: an
 * extension (".txt") or a URL scheme ("https") maps to the command of its
 * "open" verb.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

#define URL_PART_SCHEME 1

typedef DWORD ASSOCF;
#define ASSOCF_NONE 0x00000000
#define ASSOCF_NOTRUNCATE 0x00000020

typedef enum ASSOCSTR {
  ASSOCSTR_COMMAND = 1,
  ASSOCSTR_EXECUTABLE = 2,
} ASSOCSTR;

typedef const WCHAR **PZPCWSTR;

extern "C" {

// TRUE when the text starts with a URL scheme: a letter, at least one more
// letter, digit, '+', '-' or '.', then ':'. A drive letter is no scheme.
BOOL WINAPI PathIsURLW(LPCWSTR pszPath);

// TRUE unless the path is absolute: a Linux path from "/", a drive path
// ("C:\...") or a UNC path ("\\server\...").
BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath);

// URL_PART_SCHEME only (E_INVALIDARG otherwise), without the ':'. E_POINTER,
// with the size needed in *pcchOut, when the buffer cannot hold the part and
// its terminator; E_FAIL for a text without a scheme.
HRESULT WINAPI UrlGetPartW(LPCWSTR pszIn, LPWSTR pszOut, DWORD *pcchOut, DWORD dwPart, DWORD dwFlags);

// The '.' that starts the extension of the last path component ('\' or '/'
// separated), or the terminating NUL when it has none.
LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);

// Looks for the file named in pszPath (MAX_PATH characters) in the folders of
// ppszOtherDirs (NULL-terminated, may be NULL), then in the host's PATH
// folders (separated by ';' or ':'); on success writes the full path into
// pszPath.
BOOL WINAPI PathFindOnPathW(LPWSTR pszPath, PZPCWSTR ppszOtherDirs);

// ASSOCSTR_COMMAND of the "open" verb (pszExtra NULL or "open") for an
// extension or scheme. No association: HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION).
// A buffer too small: E_POINTER with ASSOCF_NOTRUNCATE, else the command cut
// to fit and S_FALSE; *pcchOut receives the size needed.
HRESULT WINAPI AssocQueryStringW(ASSOCF flags, ASSOCSTR str, LPCWSTR pszAssoc, LPCWSTR pszExtra, LPWSTR pszOut, DWORD *pcchOut);
}
