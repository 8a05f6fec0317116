/**
 * @file winsim/include/propsys.h
 * @brief Property keys and the read side of a property store.
 */
#pragma once

#include "guiddef.h"
#include "propidl.h"
#include "unknwn.h"

typedef struct _tagpropertykey {
  GUID fmtid;
  DWORD pid;
} PROPERTYKEY;

typedef const PROPERTYKEY &REFPROPERTYKEY;

inline bool operator==(REFPROPERTYKEY left, REFPROPERTYKEY right) {
  return left.fmtid == right.fmtid && left.pid == right.pid;
}

#define STGM_READ 0x00000000L

struct IPropertyStore: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD *cProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY *pkey) = 0;
  // A property the store lacks gives S_OK and VT_EMPTY.
  virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT *pv) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT &propvar) = 0;
  virtual HRESULT STDMETHODCALLTYPE Commit() = 0;

protected:
  ~IPropertyStore() = default;
};
