/**
 * @file winsim/include/winsvc.h
 * @brief The service control manager: opening services, starting them and
 *        reading their status.
 *
 * The manager is an in-memory model: the services it knows and how they
 * behave once started are set through <winsim/service.h>.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

// Service handles are distinct pointer types, as with Windows' STRICT.
struct SC_HANDLE__;
typedef SC_HANDLE__ *SC_HANDLE;
typedef SC_HANDLE *LPSC_HANDLE;

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004

#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

#define SERVICE_WIN32_OWN_PROCESS 0x00000010

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

static_assert(sizeof(SERVICE_STATUS) == 28);

extern "C" {

// Only the local machine (lpMachineName NULL) and its active database
// (lpDatabaseName NULL) exist.
WINBASEAPI SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);

// ERROR_SERVICE_DOES_NOT_EXIST (1060) for a name the model does not know;
// names compare without regard to ASCII case.
WINBASEAPI SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);

// Needs SERVICE_START. A running service: ERROR_SERVICE_ALREADY_RUNNING.
WINBASEAPI BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR *lpServiceArgVectors);

// Needs SERVICE_QUERY_STATUS.
WINBASEAPI BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);

WINBASEAPI BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);
}
