/**
 * @file winsim/include/winuser_monitors.h
 * @brief GDI's view of the desktop's monitors and the system DPI.
 *
 * Windows declares these in winuser.h; here they come with <windows.h>. One
 * monitor per active display source of the display model
 * (<winsim/display_config.h>), in source order, its rectangle the source's
 * desktop position and size.
 */
#pragma once

#include <cstddef>

#include "minwindef.h"
#include "windef.h"
#include "winnt.h"

#ifndef CCHDEVICENAME
  #define CCHDEVICENAME 32
#endif

#define MONITORINFOF_PRIMARY 0x00000001

typedef struct tagMONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;

typedef struct tagMONITORINFOEXA {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
  CHAR szDevice[CCHDEVICENAME];
} MONITORINFOEXA, *LPMONITORINFOEXA;

typedef BOOL(CALLBACK *MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);

extern "C" {

// Calls lpfnEnum for every monitor until it returns FALSE. Only the whole
// desktop is enumerated: hdc and lprcClip must be NULL
// (ERROR_INVALID_PARAMETER otherwise).
WINUSERAPI BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData);

// Fills a MONITORINFO (cbSize 40) or MONITORINFOEXA (cbSize 72, with the GDI
// device name); another cbSize or an unknown monitor: FALSE.
WINUSERAPI BOOL WINAPI GetMonitorInfoA(HMONITOR hMonitor, LPMONITORINFO lpmi);

// The system DPI (96 unless a test sets another).
WINUSERAPI UINT WINAPI GetDpiForSystem();
}

static_assert(sizeof(MONITORINFO) == 40);
static_assert(sizeof(MONITORINFOEXA) == 72);
static_assert(offsetof(MONITORINFOEXA, szDevice) == 40);
