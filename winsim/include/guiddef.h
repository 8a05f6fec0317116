/**
 * @file winsim/include/guiddef.h
 * @brief GUID and the comparisons Windows' C++ headers give it.
 */
#pragma once

#include <cstring>

#include "minwindef.h"

/* Gives interface, class and format ids one 16-byte layout and compares them as raw bytes; IID and
   CLSID are plain aliases, so the compiler cannot catch one passed for the other. */
typedef struct _GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
} GUID;

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;
typedef const GUID *LPCGUID;

/* Comparing raw memory works because the fields (4 + 2 + 2 + 8) leave no padding. */
inline bool IsEqualGUID(REFGUID left, REFGUID right) {
  return std::memcmp(&left, &right, sizeof(GUID)) == 0;
}

inline bool operator==(REFGUID left, REFGUID right) {
  return IsEqualGUID(left, right);
}

#define IsEqualIID(left, right) IsEqualGUID(left, right)
#define IsEqualCLSID(left, right) IsEqualGUID(left, right)

static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8);
