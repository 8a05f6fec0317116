/**
 * @file winsim/include/windef.h
 * @brief Window handles, the message parameter types and POINT.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

// Message parameters and results; Windows declares them with the basic types.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

// Window-system handles are distinct pointer types, as with Windows' STRICT.
struct HWND__ {
  int unused;
};
typedef HWND__ *HWND;

struct HMENU__ {
  int unused;
};
typedef HMENU__ *HMENU;

struct HICON__ {
  int unused;
};
typedef HICON__ *HICON;
typedef HICON HCURSOR;

struct HBITMAP__ {
  int unused;
};
typedef HBITMAP__ *HBITMAP;

struct HBRUSH__ {
  int unused;
};
typedef HBRUSH__ *HBRUSH;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

// Device contexts, distinct pointer types as with STRICT.
struct HDC__ {
  int unused;
};
typedef HDC__ *HDC;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT *LPCRECT;

struct HMONITOR__ {
  int unused;
};
typedef HMONITOR__ *HMONITOR;

struct HDESK__ {
  int unused;
};
typedef HDESK__ *HDESK;

struct DPI_AWARENESS_CONTEXT__ {
  int unused;
};
typedef DPI_AWARENESS_CONTEXT__ *DPI_AWARENESS_CONTEXT;

static_assert(sizeof(RECT) == 16);
static_assert(sizeof(WPARAM) == 8 && sizeof(LPARAM) == 8 && sizeof(LRESULT) == 8);
static_assert(sizeof(POINT) == 8);
