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
#define WM_APP 0x8000


// Keyboard and mouse input records, as the input-injection functions take them.
typedef struct tagMOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
} MOUSEINPUT, *PMOUSEINPUT, *LPMOUSEINPUT;

typedef struct tagKEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
} KEYBDINPUT, *PKEYBDINPUT, *LPKEYBDINPUT;

typedef struct tagHARDWAREINPUT {
  DWORD uMsg;
  WORD wParamL;
  WORD wParamH;
} HARDWAREINPUT, *PHARDWAREINPUT, *LPHARDWAREINPUT;

typedef struct tagINPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
    HARDWAREINPUT hi;
  };
} INPUT, *PINPUT, *LPINPUT;

#define INPUT_MOUSE 0
#define INPUT_KEYBOARD 1
#define INPUT_HARDWARE 2

#define MOUSEEVENTF_MOVE 0x0001
#define MOUSEEVENTF_LEFTDOWN 0x0002
#define MOUSEEVENTF_LEFTUP 0x0004
#define MOUSEEVENTF_RIGHTDOWN 0x0008
#define MOUSEEVENTF_RIGHTUP 0x0010
#define MOUSEEVENTF_MIDDLEDOWN 0x0020
#define MOUSEEVENTF_MIDDLEUP 0x0040
#define MOUSEEVENTF_XDOWN 0x0080
#define MOUSEEVENTF_XUP 0x0100
#define MOUSEEVENTF_WHEEL 0x0800
#define MOUSEEVENTF_HWHEEL 0x1000
#define MOUSEEVENTF_MOVE_NOCOALESCE 0x2000
#define MOUSEEVENTF_VIRTUALDESK 0x4000
#define MOUSEEVENTF_ABSOLUTE 0x8000

#define KEYEVENTF_EXTENDEDKEY 0x0001
#define KEYEVENTF_KEYUP 0x0002
#define KEYEVENTF_UNICODE 0x0004
#define KEYEVENTF_SCANCODE 0x0008

#define XBUTTON1 0x0001
#define XBUTTON2 0x0002

#define WHEEL_DELTA 120

#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_CANCEL 0x03
#define VK_MBUTTON 0x04
#define VK_XBUTTON1 0x05
#define VK_XBUTTON2 0x06
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_CLEAR 0x0C
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_PAUSE 0x13
#define VK_CAPITAL 0x14
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_SELECT 0x29
#define VK_PRINT 0x2A
#define VK_EXECUTE 0x2B
#define VK_SNAPSHOT 0x2C
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_HELP 0x2F
#define VK_LWIN 0x5B
#define VK_RWIN 0x5C
#define VK_APPS 0x5D
#define VK_SLEEP 0x5F
#define VK_NUMPAD0 0x60
#define VK_NUMPAD1 0x61
#define VK_NUMPAD2 0x62
#define VK_NUMPAD3 0x63
#define VK_NUMPAD4 0x64
#define VK_NUMPAD5 0x65
#define VK_NUMPAD6 0x66
#define VK_NUMPAD7 0x67
#define VK_NUMPAD8 0x68
#define VK_NUMPAD9 0x69
#define VK_MULTIPLY 0x6A
#define VK_ADD 0x6B
#define VK_SEPARATOR 0x6C
#define VK_SUBTRACT 0x6D
#define VK_DECIMAL 0x6E
#define VK_DIVIDE 0x6F
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B
#define VK_F13 0x7C
#define VK_F24 0x87
#define VK_NUMLOCK 0x90
#define VK_SCROLL 0x91
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_LCONTROL 0xA2
#define VK_RCONTROL 0xA3
#define VK_LMENU 0xA4
#define VK_RMENU 0xA5
#define VK_BROWSER_BACK 0xA6
#define VK_VOLUME_MUTE 0xAD
#define VK_VOLUME_DOWN 0xAE
#define VK_VOLUME_UP 0xAF
#define VK_MEDIA_NEXT_TRACK 0xB0
#define VK_MEDIA_PREV_TRACK 0xB1
#define VK_MEDIA_STOP 0xB2
#define VK_MEDIA_PLAY_PAUSE 0xB3
#define VK_LAUNCH_MAIL 0xB4
#define VK_LAUNCH_APP2 0xB7
#define VK_OEM_1 0xBA
#define VK_OEM_PLUS 0xBB
#define VK_OEM_COMMA 0xBC
#define VK_OEM_MINUS 0xBD
#define VK_OEM_PERIOD 0xBE
#define VK_OEM_2 0xBF
#define VK_OEM_3 0xC0
#define VK_OEM_4 0xDB
#define VK_OEM_5 0xDC
#define VK_OEM_6 0xDD
#define VK_OEM_7 0xDE
#define VK_OEM_102 0xE2

#define MAPVK_VK_TO_VSC 0
#define MAPVK_VSC_TO_VK 1
#define MAPVK_VK_TO_CHAR 2
#define MAPVK_VSC_TO_VK_EX 3
#define MAPVK_VK_TO_VSC_EX 4

#define MAKEINTATOM(atom) ((LPSTR) ((ULONG_PTR) ((WORD) (atom))))

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79

#define DF_ALLOWOTHERACCOUNTHOOK 0x0001

#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 ((DPI_AWARENESS_CONTEXT) -4)

typedef struct tagWNDCLASSEXA {
  UINT cbSize;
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
  HICON hIconSm;
} WNDCLASSEXA, *PWNDCLASSEXA, *LPWNDCLASSEXA;

typedef struct tagMENUITEMINFOA {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  ULONG_PTR dwItemData;
  LPSTR dwTypeData;
  UINT cch;
  HBITMAP hbmpItem;
} MENUITEMINFOA, *LPMENUITEMINFOA;

typedef struct tagMENUITEMINFOW {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  ULONG_PTR dwItemData;
  LPWSTR dwTypeData;
  UINT cch;
  HBITMAP hbmpItem;
} MENUITEMINFOW, *LPMENUITEMINFOW;
typedef const MENUITEMINFOW *LPCMENUITEMINFOW;

#define WM_COMMAND 0x0111
#define WM_INITMENUPOPUP 0x0117
#define WM_LBUTTONUP 0x0202
#define WM_RBUTTONUP 0x0205

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#define MF_BYCOMMAND 0x00000000L
#define MF_STRING 0x00000000L
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L

#define MFT_STRING 0x00000000L
#define MFT_SEPARATOR 0x00000800L
#define MFS_DISABLED 0x00000003L
#define MFS_CHECKED 0x00000008L

#define MIIM_STATE 0x00000001
#define MIIM_ID 0x00000002
#define MIIM_SUBMENU 0x00000004
#define MIIM_TYPE 0x00000010
#define MIIM_DATA 0x00000020

#define TPM_RIGHTBUTTON 0x0002L
#define TPM_NONOTIFY 0x0080L
#define TPM_RETURNCMD 0x0100L

#define IMAGE_ICON 1
#define LR_LOADFROMFILE 0x00000010

#define SM_CXICON 11
#define SM_CYICON 12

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
// Maps through the US English keyboard layout (scan code set 1), the one
// layout the model has. MAPVK_VK_TO_VSC gives a virtual key's make code
// without prefix; MAPVK_VK_TO_VSC_EX adds 0xE000 for keys whose make code
// has the E0 prefix (navigation, right-hand modifiers, Windows keys, media
// keys). Other map types, and keys without a code, give 0.
WINUSERAPI UINT WINAPI MapVirtualKeyA(UINT uCode, UINT uMapType);
WINUSERAPI UINT WINAPI MapVirtualKeyW(UINT uCode, UINT uMapType);

// The size and top-left corner of the virtual desktop (every attached
// output of the display world), the primary output's size, and whether a
// mouse is present (winsim/tuning.h).
WINUSERAPI int WINAPI GetSystemMetrics(int nIndex);

// The desktop that receives user input. The substitute has one input
// desktop; failures come from winsim::fail_next("OpenInputDesktop").
WINUSERAPI HDESK WINAPI OpenInputDesktop(DWORD dwFlags, BOOL fInherit, DWORD dwDesiredAccess);
WINUSERAPI BOOL WINAPI SetThreadDesktop(HDESK hDesktop);
// FALSE while a thread uses the desktop, as on Windows.
WINUSERAPI BOOL WINAPI CloseDesktop(HDESK hDesktop);

// Recorded for tests (<winsim/dxgi.h>); found through GetProcAddress only
// where a test installs "user32.dll" with it.
WINUSERAPI BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value);

// Mouse Keys settings and the presence of a mouse, recorded for tests
// (winsim/tuning.h). Only SPI_GETMOUSEKEYS and SPI_SETMOUSEKEYS, with
// cbSize 28, are modelled.
WINUSERAPI BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);

// A class as RegisterClassA registers it; cbSize must be 80.
WINUSERAPI ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *lpWndClassEx);

// Forgets a class; FALSE with ERROR_CLASS_DOES_NOT_EXIST for an unknown name.
WINUSERAPI BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);

// Nothing is drawn: TRUE for a window.
WINUSERAPI BOOL WINAPI UpdateWindow(HWND hWnd);

// A message number, 0xC000 to 0xFFFF, the same for the same name (compared
// without regard to case) for the life of the process.
WINUSERAPI UINT WINAPI RegisterWindowMessageA(LPCSTR lpString);

// Calls the window procedure and returns its result. From the window's own
// thread the call is direct; from another thread the message waits in the
// window's queue until that thread takes it (GetMessageA, PeekMessageA),
// and the sender blocks until the procedure has returned (0 when the
// window is destroyed or its thread ends first).
WINUSERAPI LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// As GetMessageA without waiting: hands waiting sent messages to their
// procedures, then FALSE when no posted message passes the filter.
WINUSERAPI BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);

// The cursor is always at (0, 0) in the model.
WINUSERAPI BOOL WINAPI GetCursorPos(LPPOINT lpPoint);
WINUSERAPI BOOL WINAPI SetForegroundWindow(HWND hWnd);

// Menus (winsim/tray.h reads them back and scripts the user's choice).
WINUSERAPI HMENU WINAPI CreatePopupMenu(void);
WINUSERAPI BOOL WINAPI DestroyMenu(HMENU hMenu);
// MF_SEPARATOR or MF_STRING items, inserted by position (MF_BYPOSITION).
WINUSERAPI BOOL WINAPI InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
WINUSERAPI BOOL WINAPI InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi);
// By command (fByPosition FALSE) through the menu and its submenus; fills
// the fields fMask asks for (MIIM_ID, MIIM_DATA, MIIM_STATE, MIIM_SUBMENU).
WINUSERAPI BOOL WINAPI GetMenuItemInfoA(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOA lpmii);
// With TPM_RETURNCMD: the command the test chose for this showing, 0 when none.
WINUSERAPI BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd, const RECT *prcRect);

// Icons are files that exist; the model keeps the file path behind each.
WINUSERAPI HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, int cx, int cy, UINT fuLoad);
WINUSERAPI BOOL WINAPI DestroyIcon(HICON hIcon);

// The desktop shell's window; there by default, NULL while a test keeps the
// shell down (winsim/tray.h).
WINUSERAPI HWND WINAPI GetShellWindow(void);
}

static_assert(sizeof(WNDCLASSA) == 72);
static_assert(sizeof(MSG) == 48 && offsetof(MSG, pt) == 36);
static_assert(sizeof(CREATESTRUCTA) == 80);
static_assert(sizeof(MOUSEINPUT) == 32 && offsetof(MOUSEINPUT, dwExtraInfo) == 24);
static_assert(sizeof(KEYBDINPUT) == 24 && offsetof(KEYBDINPUT, dwExtraInfo) == 16);
static_assert(sizeof(INPUT) == 40 && offsetof(INPUT, mi) == 8);

#define MB_RETRYCANCEL 0x00000005L
#define MB_ICONERROR 0x00000010L
#define IDCANCEL 2
#define IDRETRY 4

extern "C" {
// Shows nothing: records the caption, text and flags in the machine model
// (<winsim/machine.h>) and returns its scripted answer; IDCANCEL without a
// model.
WINUSERAPI int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
}

static_assert(sizeof(WNDCLASSEXA) == 80);
static_assert(sizeof(MENUITEMINFOW) == 80 && sizeof(MENUITEMINFOA) == 80);
// Synthetic pointer input (Windows 10 version 1809 and later). The three
// functions are exported by the resident "user32.dll" module and found with
// GetProcAddress; <winsim/input.h> reads back what was injected.
typedef DWORD POINTER_INPUT_TYPE;
#define PT_POINTER 1
#define PT_TOUCH 2
#define PT_PEN 3
#define PT_MOUSE 4
#define PT_TOUCHPAD 5

typedef UINT32 POINTER_FLAGS;
#define POINTER_FLAG_NONE 0x00000000
#define POINTER_FLAG_NEW 0x00000001
#define POINTER_FLAG_INRANGE 0x00000002
#define POINTER_FLAG_INCONTACT 0x00000004
#define POINTER_FLAG_FIRSTBUTTON 0x00000010
#define POINTER_FLAG_PRIMARY 0x00002000
#define POINTER_FLAG_CONFIDENCE 0x00004000
#define POINTER_FLAG_CANCELED 0x00008000
#define POINTER_FLAG_DOWN 0x00010000
#define POINTER_FLAG_UPDATE 0x00020000
#define POINTER_FLAG_UP 0x00040000

typedef UINT32 TOUCH_FLAGS;
#define TOUCH_FLAG_NONE 0x00000000
typedef UINT32 TOUCH_MASK;
#define TOUCH_MASK_NONE 0x00000000
#define TOUCH_MASK_CONTACTAREA 0x00000001
#define TOUCH_MASK_ORIENTATION 0x00000002
#define TOUCH_MASK_PRESSURE 0x00000004

typedef UINT32 PEN_FLAGS;
#define PEN_FLAG_NONE 0x00000000
#define PEN_FLAG_BARREL 0x00000001
#define PEN_FLAG_INVERTED 0x00000002
#define PEN_FLAG_ERASER 0x00000004
typedef UINT32 PEN_MASK;
#define PEN_MASK_NONE 0x00000000
#define PEN_MASK_PRESSURE 0x00000001
#define PEN_MASK_ROTATION 0x00000002
#define PEN_MASK_TILT_X 0x00000004
#define PEN_MASK_TILT_Y 0x00000008

typedef enum tagPOINTER_BUTTON_CHANGE_TYPE {
  POINTER_CHANGE_NONE,
  POINTER_CHANGE_FIRSTBUTTON_DOWN,
  POINTER_CHANGE_FIRSTBUTTON_UP,
} POINTER_BUTTON_CHANGE_TYPE;

typedef enum {
  POINTER_FEEDBACK_DEFAULT = 1,
  POINTER_FEEDBACK_INDIRECT = 2,
  POINTER_FEEDBACK_NONE = 3,
} POINTER_FEEDBACK_MODE;

typedef struct tagPOINTER_INFO {
  POINTER_INPUT_TYPE pointerType;
  UINT32 pointerId;
  UINT32 frameId;
  POINTER_FLAGS pointerFlags;
  HANDLE sourceDevice;
  HWND hwndTarget;
  POINT ptPixelLocation;
  POINT ptHimetricLocation;
  POINT ptPixelLocationRaw;
  POINT ptHimetricLocationRaw;
  DWORD dwTime;
  UINT32 historyCount;
  INT32 InputData;
  DWORD dwKeyStates;
  UINT64 PerformanceCount;
  POINTER_BUTTON_CHANGE_TYPE ButtonChangeType;
} POINTER_INFO;

typedef struct tagPOINTER_TOUCH_INFO {
  POINTER_INFO pointerInfo;
  TOUCH_FLAGS touchFlags;
  TOUCH_MASK touchMask;
  RECT rcContact;
  RECT rcContactRaw;
  UINT32 orientation;
  UINT32 pressure;
} POINTER_TOUCH_INFO;

typedef struct tagPOINTER_PEN_INFO {
  POINTER_INFO pointerInfo;
  PEN_FLAGS penFlags;
  PEN_MASK penMask;
  UINT32 pressure;
  UINT32 rotation;
  INT32 tiltX;
  INT32 tiltY;
} POINTER_PEN_INFO;

typedef struct tagPOINTER_TYPE_INFO {
  POINTER_INPUT_TYPE type;
  union {
    POINTER_TOUCH_INFO touchInfo;
    POINTER_PEN_INFO penInfo;
  };
} POINTER_TYPE_INFO;

static_assert(sizeof(POINTER_INFO) == 96);
static_assert(sizeof(POINTER_TOUCH_INFO) == 144);
static_assert(sizeof(POINTER_PEN_INFO) == 120);
static_assert(sizeof(POINTER_TYPE_INFO) == 152);

typedef struct HSYNTHETICPOINTERDEVICE__ *HSYNTHETICPOINTERDEVICE;
