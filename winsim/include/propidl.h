/**
 * @file winsim/include/propidl.h
 * @brief Property values (the kinds endpoint property stores hold).
 */
#pragma once

#include <cstring>

#include "minwindef.h"
#include "winnt.h"

typedef unsigned short VARTYPE;

enum VARENUM {
  VT_EMPTY = 0,
  VT_LPWSTR = 31,
  VT_BLOB = 65,
};

typedef struct tagBLOB {
  ULONG cbSize;
  BYTE *pBlobData;
} BLOB;

typedef struct tagPROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;

  union {
    LPWSTR pwszVal;
    BLOB blob;
  };
} PROPVARIANT;

static_assert(sizeof(PROPVARIANT) == 24);

inline void PropVariantInit(PROPVARIANT *pvar) {
  std::memset(pvar, 0, sizeof(PROPVARIANT));
}

extern "C" {
// Frees what the value owns (task memory) and leaves it VT_EMPTY.
HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar);
}
