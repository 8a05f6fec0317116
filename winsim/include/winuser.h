/**
 * @file winsim/include/winuser.h
 * @brief Window classes, windows and their per-thread message queues.
 *
 * Each thread that creates a window or reads messages has its own queue.
 * Posted messages wait in it until GetMessageA returns them; messages that
 * the system sends to a window (the end of the session, through
 * <winsim/messages.h>) are handed to its window procedure inside GetMessageA
 * on the window's own thread. Windows have no children and draw nothing.
 * A thread that ends takes its windows and its queue with it.
 */
#pragma once

#include "windef.h"
#include "winnt.h"

typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL(CALLBACK *WNDENUMPROC)(HWND, LPARAM);

typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA, *PWNDCLASSA, *LPWNDCLASSA;

typedef struct tagCREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

#define CW_USEDEFAULT ((int) 0x80000000)

#define WS_VISIBLE 0x10000000L

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_USER 0x0400

#define MAKEINTATOM(atom) ((LPSTR) ((ULONG_PTR) ((WORD) (atom))))

#define SPI_GETMOUSEKEYS 0x0036
#define SPI_SETMOUSEKEYS 0x0037
#define SM_MOUSEPRESENT 19
#define MKF_MOUSEKEYSON 0x00000001
#define MKF_AVAILABLE 0x00000002

typedef struct tagMOUSEKEYS {
  UINT cbSize;
  DWORD dwFlags;
  DWORD iMaxSpeed;
  DWORD iTimeToMaxSpeed;
  DWORD iCtrlSpeed;
  DWORD dwReserved1;
  DWORD dwReserved2;
} MOUSEKEYS, *LPMOUSEKEYS;

static_assert(sizeof(MOUSEKEYS) == 28);

extern "C" {

// Registers a class for the whole process. Class names compare without
// regard to case. Fails with 0 and ERROR_CLASS_ALREADY_EXISTS for a name
// already registered, ERROR_INVALID_PARAMETER without a class name or window
// procedure.
WINUSERAPI ATOM WINAPI RegisterClassA(const WNDCLASSA *lpWndClass);

// Creates a window owned by the calling thread. lpClassName is a class name
// or a MAKEINTATOM atom. The window procedure receives WM_NCCREATE (FALSE
// refuses the window) and WM_CREATE (-1 refuses it) before this returns.
// Fails with NULL and ERROR_CANNOT_FIND_WND_CLASS for an unknown class,
// ERROR_INVALID_WINDOW_HANDLE for a parent that is no window.
WINUSERAPI HWND WINAPI CreateWindowExA(
  DWORD dwExStyle,
  LPCSTR lpClassName,
  LPCSTR lpWindowName,
  DWORD dwStyle,
  int X,
  int Y,
  int nWidth,
  int nHeight,
  HWND hWndParent,
  HMENU hMenu,
  HINSTANCE hInstance,
  LPVOID lpParam
);

// Sends WM_DESTROY and WM_NCDESTROY, then the handle is gone and messages
// still posted to it are dropped. Only the owning thread may destroy a
// window (ERROR_ACCESS_DENIED otherwise).
WINUSERAPI BOOL WINAPI DestroyWindow(HWND hWnd);

// SW_HIDE hides the window, any other command shows it. Returns whether it
// was visible before.
WINUSERAPI BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);

// Waits for a posted message of the calling thread, handing sent messages to
// their window procedures while it waits. hWnd NULL takes messages for every
// window of the thread and thread messages; both filter bounds 0 take every
// message. Returns 0 for WM_QUIT (which waits until no other posted message
// is left), -1 with ERROR_INVALID_WINDOW_HANDLE for an hWnd that is not a
// window of the calling thread, otherwise TRUE.
WINUSERAPI BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);

// There is no keyboard in the model: nothing is ever translated (FALSE).
WINUSERAPI BOOL WINAPI TranslateMessage(const MSG *lpMsg);

// Calls the window procedure of the message's window and returns its result;
// 0 for thread messages and for windows that no longer exist.
WINUSERAPI LRESULT WINAPI DispatchMessageA(const MSG *lpMsg);

// The default processing: WM_CLOSE destroys the window, WM_NCCREATE and
// WM_QUERYENDSESSION answer TRUE, every other message 0.
WINUSERAPI LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Appends a message to the queue of the window's thread without waiting;
// hWnd NULL posts a thread message to the calling thread. FALSE with
// ERROR_INVALID_WINDOW_HANDLE when hWnd is no window.
WINUSERAPI BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Asks the calling thread's message loop to end: its GetMessageA returns
// WM_QUIT with nExitCode once no other posted message is waiting.
WINUSERAPI void WINAPI PostQuitMessage(int nExitCode);

// Calls lpEnumFunc for every top-level window, the host's own first (in
// creation order), then the console windows of the processes the host
// started (see CreateProcessW) and of their descendants, until it returns
// FALSE. Windows of ended processes are not listed.
WINUSERAPI BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);

// The id of the window's thread (a console window's is its process's main
// thread), and the process id through lpdwProcessId when it is not NULL; 0
// with ERROR_INVALID_WINDOW_HANDLE when hWnd is no window.
WINUSERAPI DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// Sends a message without waiting for it to be handled. A window of the
// host gets it in its thread's GetMessageA; WM_CLOSE to the console window
// of another process sends that process SIGTERM, other messages to it are
// dropped. FALSE with ERROR_INVALID_WINDOW_HANDLE when hWnd is no window.
WINUSERAPI BOOL WINAPI SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Mouse Keys settings and the presence of a mouse, recorded for tests
// (winsim/tuning.h). Only SPI_GETMOUSEKEYS and SPI_SETMOUSEKEYS, with
// cbSize 28, are modelled; GetSystemMetrics answers SM_MOUSEPRESENT only.
WINUSERAPI BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);
WINUSERAPI int WINAPI GetSystemMetrics(int nIndex);
}

static_assert(sizeof(WNDCLASSA) == 72);
static_assert(sizeof(MSG) == 48 && offsetof(MSG, pt) == 36);
static_assert(sizeof(CREATESTRUCTA) == 80);
