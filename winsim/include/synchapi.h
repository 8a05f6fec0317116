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

#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#define TIMER_ALL_ACCESS 0x1F0003

extern "C" {

// Sleeps at least dwMilliseconds; 0 yields the rest of the time slice and
// INFINITE never returns.
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);

// Waits up to dwMilliseconds (INFINITE: without limit) for the object to be
// signalled; a process is signalled once it has ended. WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not a waitable object.
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

typedef void(CALLBACK *PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue, DWORD dwTimerHighValue);

// A waitable timer on the substitute's clock (<winsim/clock.h>): a wait on
// it ends at its due time, which on virtual time comes at once. Failures
// come from winsim::fail_next("CreateWaitableTimerExA"), per call.
WINBASEAPI HANDLE WINAPI CreateWaitableTimerExA(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCSTR lpTimerName, DWORD dwFlags, DWORD dwDesiredAccess);
// Sets the due time: negative values are relative, in 100-ns units;
// positive ones absolute on the clock. Periods and completion routines are
// not modelled (ERROR_NOT_SUPPORTED).
WINBASEAPI BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER *lpDueTime, LONG lPeriod, PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL fResume);

// An unnamed event (a name is not modelled: ERROR_INVALID_PARAMETER); an
// auto-reset event wakes one wait and clears itself. Fails with an injected
// error ("CreateEventW").
WINBASEAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
// The same with an ANSI name; its own injected failures ("CreateEventA").
WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);

// Slim reader/writer locks (used exclusively here) and condition variables.
// Neither needs freeing; a zero-filled one is initialised. Condition waits
// run in real time, also while the substitute's clock is virtual; a wait
// that runs out returns FALSE with ERROR_TIMEOUT, and a wait may also end
// without a wake-up, as on Windows.
typedef struct _RTL_SRWLOCK {
  PVOID Ptr;
} RTL_SRWLOCK, SRWLOCK, *PSRWLOCK;
typedef struct _RTL_CONDITION_VARIABLE {
  PVOID Ptr;
} RTL_CONDITION_VARIABLE, CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define SRWLOCK_INIT {0}
#define CONDITION_VARIABLE_INIT {0}

WINBASEAPI void WINAPI InitializeSRWLock(PSRWLOCK SRWLock);
WINBASEAPI void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock);
WINBASEAPI void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
WINBASEAPI void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
WINBASEAPI BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds, ULONG Flags);
WINBASEAPI void WINAPI WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
WINBASEAPI void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);
}
