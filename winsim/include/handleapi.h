/**
 * @file winsim/include/handleapi.h
 * @brief Closing kernel object handles.
 */
#pragma once

#include "winnt.h"

#define INVALID_HANDLE_VALUE ((HANDLE) (LONG_PTR) -1)

extern "C" {

// Closes a handle. The pseudo-handles of the current process and thread
// close successfully without effect; an unknown handle gives FALSE with
// ERROR_INVALID_HANDLE.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
}
