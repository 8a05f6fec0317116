/**
 * @file winsim/include/combaseapi.h
 * @brief GUIDs as text and new GUIDs (the machine model can script them).
 */
#pragma once

#include "guiddef.h"
#include "winnt.h"

typedef WCHAR OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
typedef CLSID *LPCLSID;

#define CO_E_CLASSSTRING ((HRESULT) 0x800401F3L)

extern "C" {

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (either case);
// anything else gives CO_E_CLASSSTRING.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);

// Writes the braced upper-case form (39 characters with the terminator);
// returns that count, or 0 when cchMax is smaller.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

// The next GUID the machine model queued, else a random version 4 GUID.
HRESULT WINAPI CoCreateGuid(GUID *pguid);
}
