/**
 * @file winsim/include/combaseapi.h
 * @brief COM start-up, object creation and task memory; GUIDs as text and
 *        new GUIDs (the machine model can script them).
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

typedef WCHAR OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
typedef CLSID *LPCLSID;

#define CO_E_CLASSSTRING ((HRESULT) 0x800401F3L)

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

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (either case);
// anything else gives CO_E_CLASSSTRING.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);

// Writes the braced upper-case form (39 characters with the terminator);
// returns that count, or 0 when cchMax is smaller.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

// The next GUID the machine model queued, else a random version 4 GUID.
HRESULT WINAPI CoCreateGuid(GUID *pguid);
}
