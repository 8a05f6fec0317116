/**
 * @file winsim/include/combaseapi.h
 * @brief COM start-up, object creation and task memory.
 */
#pragma once

#include "guiddef.h"
#include "minwindef.h"
#include "unknwn.h"
#include "winnt.h"

typedef enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;

#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGDB_E_CLASSNOTREG ((HRESULT) 0x80040154L)
#define CO_E_NOTINITIALIZED ((HRESULT) 0x800401F0L)

extern "C" {

// Counts the initialisations of the process; S_FALSE when COM was already
// initialised. Fails with an injected HRESULT ("CoInitializeEx").
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);

// Undoes one CoInitializeEx.
void WINAPI CoUninitialize(void);

// Creates the classes the substitute models (the endpoint enumerator, the
// audio policy configuration); REGDB_E_CLASSNOTREG for any other class.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown *pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv);

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);
}
