/**
 * @file winsim/include/wincon.h
 * @brief Console control events and their handlers.
 *
 * Nothing in the substitute raises console events by itself: tests and the
 * Linux run deliver them through <winsim/console.h>, which calls the
 * handlers as Windows does, on a new thread, from the most recently added
 * one until one of them returns TRUE.
 */
#pragma once

#include "minwindef.h"
#include "windef.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD CtrlType);

extern "C" {

// Add = TRUE appends the handler (a handler added twice is called twice);
// FALSE removes its latest registration, failing with
// ERROR_INVALID_PARAMETER when it has none. A NULL handler sets (TRUE) or
// clears (FALSE) the process's "ignore Ctrl+C" flag.
WINBASEAPI BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// The console window, or NULL when the process has none; tests choose
// through winsim::console::set_console_window (none by default).
WINBASEAPI HWND WINAPI GetConsoleWindow(void);
}
