/**
 * @file winsim/include/unknwn.h
 * @brief IUnknown, the base of every COM interface.
 */
#pragma once

#include "guiddef.h"
#include "minwindef.h"
#include "winnt.h"

#ifndef STDMETHODCALLTYPE
  #define STDMETHODCALLTYPE
#endif

extern "C" const IID IID_IUnknown;

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
  ~IUnknown() = default;
};
