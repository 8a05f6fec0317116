/**
 * @file winsim/include/shellapi.h
 * @brief Starting a program or opening a document through the shell.
 *
 * Nothing is started: each call is recorded for <winsim/shell.h>, which can
 * also make calls fail or stand in for the started program.
 */
#pragma once

#include "minwindef.h"
#include "windef.h"
#include "winnt.h"
#include "winreg.h"

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_NO_CONSOLE 0x00008000

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void *lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;

  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };

  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

extern "C" {

// Records the request. Fails with ERROR_INVALID_PARAMETER for a null
// argument, a wrong cbSize or no lpFile, else with the error set through
// <winsim/shell.h>. With SEE_MASK_NOCLOSEPROCESS, hProcess receives a
// process handle the caller closes; the program it stands for has already
// ended.
BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo);
}
