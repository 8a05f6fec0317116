/**
 * @file winsim/include/processthreadsapi.h
 * @brief The current process and thread, thread descriptions, and starting,
 *        watching and ending processes.
 *
 * A started process is a real Linux process (posix_spawn) in a process group
 * of its own, or in its job's group. Its exit code is the one it exited with,
 * the code given to TerminateProcess or TerminateJobObject when one of those
 * ended it, or 128 + the signal number when a signal ended it otherwise.
 * Tokens and sessions are modelled (<winsim/process.h>): the current Linux
 * user is the console user.
 */
#pragma once

#include "minwinbase.h"
#include "winnt.h"

// Creation flags.
#define DEBUG_PROCESS 0x00000001
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000
#define CREATE_NO_WINDOW 0x08000000

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100

#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000D

// Process access rights (all are granted).
#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x001FFFFF

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

// Opaque; sized by InitializeProcThreadAttributeList.
typedef struct _PROC_THREAD_ATTRIBUTE_LIST *PPROC_THREAD_ATTRIBUTE_LIST, *LPPROC_THREAD_ATTRIBUTE_LIST;

typedef struct _STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXW, *LPSTARTUPINFOEXW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

static_assert(sizeof(STARTUPINFOW) == 104 && offsetof(STARTUPINFOW, hStdInput) == 80);
static_assert(sizeof(STARTUPINFOEXW) == 112);
static_assert(sizeof(PROCESS_INFORMATION) == 24);

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

extern "C" {

// Pseudo-handles standing for the caller's process and thread; CloseHandle
// accepts and ignores them.
WINBASEAPI HANDLE WINAPI GetCurrentProcess(void);

// Where the system ends the process among the applications at system
// shutdown, and whether it may ask the user to retry; recorded for tests
// (winsim/process.h). Levels above 0x4FF are refused.
WINBASEAPI BOOL WINAPI SetProcessShutdownParameters(DWORD dwLevel, DWORD dwFlags);

#define NORMAL_PRIORITY_CLASS 0x00000020
#define HIGH_PRIORITY_CLASS 0x00000080

// The current process only (GetCurrentProcess()); recorded for tests
// (winsim/tuning.h), NORMAL_PRIORITY_CLASS at first.
WINBASEAPI BOOL WINAPI SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass);
WINBASEAPI DWORD WINAPI GetPriorityClass(HANDLE hProcess);
WINBASEAPI HANDLE WINAPI GetCurrentThread(void);
WINBASEAPI DWORD WINAPI GetCurrentProcessId(void);
WINBASEAPI DWORD WINAPI GetCurrentThreadId(void);

// Describes the calling thread (only GetCurrentThread() is accepted: other
// handles give E_HANDLE). The whole description is kept for
// GetThreadDescription; the system thread name receives its first 15 bytes
// of UTF-8, cut at a character boundary, since Linux allows no more.
WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);

// Sets the priority of the calling thread (only GetCurrentThread() is
// accepted: other handles fail with ERROR_INVALID_HANDLE). The substitute
// records the value for GetThreadPriority; Linux scheduling is unchanged.
WINBASEAPI BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);

// The priority last set on the calling thread, THREAD_PRIORITY_NORMAL at
// first; THREAD_PRIORITY_ERROR_RETURN for another handle.
WINBASEAPI int WINAPI GetThreadPriority(HANDLE hThread);

// The calling thread's description in a block to release with LocalFree;
// empty when none was set.
WINBASEAPI HRESULT WINAPI GetThreadDescription(HANDLE hThread, PWSTR *ppszThreadDescription);

// Starts the program the command line names (its first argument, split by
// the C runtime's rules; lpApplicationName takes precedence). A name
// without a folder is looked for in the host's folder, the current folder
// and the PATH folders (separated by ';' or ':'), also with ".exe" added.
// The child's argv is the split command line. lpEnvironment is a block of
// "name=value" strings (UTF-16 with CREATE_UNICODE_ENVIRONMENT), NULL for
// the host's environment. With STARTF_USESTDHANDLES the given handles
// (from _get_osfhandle, or NULL for none) become the child's standard
// handles; otherwise it has no standard input and shares the host's output.
// No other descriptor is inherited. PROC_THREAD_ATTRIBUTE_JOB_LIST puts the
// child in the job. Console windows are modelled only as windows that
// EnumWindows lists: CREATE_NO_WINDOW and DETACHED_PROCESS give none.
// Failures: ERROR_FILE_NOT_FOUND (no such program), ERROR_DIRECTORY (the
// current directory is not one), ERROR_INVALID_PARAMETER (bad sizes, flags
// or attribute lists), ERROR_ACCESS_DENIED and ERROR_BAD_EXE_FORMAT as
// Linux reports them, or the error set through <winsim/process.h>.
WINBASEAPI BOOL WINAPI CreateProcessW(
  LPCWSTR lpApplicationName,
  LPWSTR lpCommandLine,
  LPSECURITY_ATTRIBUTES lpProcessAttributes,
  LPSECURITY_ATTRIBUTES lpThreadAttributes,
  BOOL bInheritHandles,
  DWORD dwCreationFlags,
  LPVOID lpEnvironment,
  LPCWSTR lpCurrentDirectory,
  LPSTARTUPINFOW lpStartupInfo,
  LPPROCESS_INFORMATION lpProcessInformation
);

// As CreateProcessW, on behalf of the token's user (ERROR_INVALID_HANDLE
// for a handle that is no token).
WINBASEAPI BOOL WINAPI CreateProcessAsUserW(
  HANDLE hToken,
  LPCWSTR lpApplicationName,
  LPWSTR lpCommandLine,
  LPSECURITY_ATTRIBUTES lpProcessAttributes,
  LPSECURITY_ATTRIBUTES lpThreadAttributes,
  BOOL bInheritHandles,
  DWORD dwCreationFlags,
  LPVOID lpEnvironment,
  LPCWSTR lpCurrentDirectory,
  LPSTARTUPINFOW lpStartupInfo,
  LPPROCESS_INFORMATION lpProcessInformation
);

// A new handle to a process this host started; ERROR_INVALID_PARAMETER for
// any other id.
WINBASEAPI HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);

// Ends the process with uExitCode (SIGKILL). ERROR_ACCESS_DENIED once it
// has ended.
WINBASEAPI BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);

// STILL_ACTIVE while the process runs, else its exit code.
WINBASEAPI BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

WINBASEAPI DWORD WINAPI GetProcessId(HANDLE Process);

// The host's own token (GetCurrentProcess() only): the console user's, or
// the system account's when <winsim/process.h> says the host runs as it.
WINBASEAPI BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);

// With lpAttributeList NULL: FALSE, ERROR_INSUFFICIENT_BUFFER and the size
// needed for dwAttributeCount attributes. dwFlags must be 0.
WINBASEAPI BOOL WINAPI InitializeProcThreadAttributeList(
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
  DWORD dwAttributeCount,
  DWORD dwFlags,
  SIZE_T *lpSize
);

// Handle and job lists only; the list keeps lpValue, which must stay valid
// until the process is created. ERROR_INVALID_PARAMETER for another
// attribute, a size that is not a whole number of handles, or a full list.
WINBASEAPI BOOL WINAPI UpdateProcThreadAttribute(
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
  DWORD dwFlags,
  DWORD_PTR Attribute,
  PVOID lpValue,
  SIZE_T cbSize,
  PVOID lpPreviousValue,
  SIZE_T *lpReturnSize
);

WINBASEAPI void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList);
}
