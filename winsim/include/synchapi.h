/**
 * @file winsim/include/synchapi.h
 * @brief Suspending the calling thread and waiting for kernel objects.
 */
#pragma once

#include "minwinbase.h"
#include "minwindef.h"
#include "winnt.h"

#define WAIT_OBJECT_0 0x00000000
#define WAIT_ABANDONED 0x00000080
#define WAIT_TIMEOUT 0x00000102
#define WAIT_FAILED 0xFFFFFFFF

extern "C" {

// Sleeps at least dwMilliseconds; 0 yields the rest of the time slice and
// INFINITE never returns.
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);

// Waits up to dwMilliseconds (INFINITE: without limit) for the object to be
// signalled; a process is signalled once it has ended. WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not a waitable object.
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// An unnamed event (a name is not modelled: ERROR_INVALID_PARAMETER); an
// auto-reset event wakes one wait and clears itself. Fails with an injected
// error ("CreateEventW").
WINBASEAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);
}
