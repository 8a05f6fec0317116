/**
 * @file winsim/include/shellapi.h
 * @brief Starting a program or opening a document through the shell.
 *
 * Nothing is started: each call is recorded for <winsim/shell.h>, which can
 * also make calls fail or stand in for the started program.
 */
#pragma once

#include "guiddef.h"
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

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002

#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
#define NIF_INFO 0x00000010

#define NIIF_USER 0x00000004
#define NIIF_LARGE_ICON 0x00000020

#define NIN_BALLOONUSERCLICK 0x0405

typedef struct _NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];

  union {
    UINT uTimeout;
    UINT uVersion;
  };

  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

static_assert(sizeof(NOTIFYICONDATAW) == 976);

typedef enum {
  QUNS_NOT_PRESENT = 1,
  QUNS_BUSY = 2,
  QUNS_RUNNING_D3D_FULL_SCREEN = 3,
  QUNS_PRESENTATION_MODE = 4,
  QUNS_ACCEPTS_NOTIFICATIONS = 5,
  QUNS_QUIET_TIME = 6,
  QUNS_APP = 7,
} QUERY_USER_NOTIFICATION_STATE;

extern "C" {

// Records the request. Fails with ERROR_INVALID_PARAMETER for a null
// argument, a wrong cbSize or no lpFile, else with the error set through
// <winsim/shell.h>. With SEE_MASK_NOCLOSEPROCESS, hProcess receives a
// process handle the caller closes; the program it stands for has already
// ended.
BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo);

// The notification-area icon: recorded call by call for winsim/tray.h,
// which also sends the icon's clicks to the window the icon names.
BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);

// The first icon of an icon file that exists (nIconIndex 0 only); returns
// the number of icons extracted (1 per handle asked for).
UINT WINAPI ExtractIconExA(LPCSTR lpszFile, int nIconIndex, HICON *phiconLarge, HICON *phiconSmall, UINT nIcons);

// QUNS_ACCEPTS_NOTIFICATIONS unless a test sets another state.
HRESULT WINAPI SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE *pquns);
}
