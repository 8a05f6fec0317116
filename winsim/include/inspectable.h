/**
 * @file winsim/include/inspectable.h
 * @brief IInspectable, the base of every Windows Runtime interface, and the
 *        Windows Runtime boolean.
 */
#pragma once

#include "hstring.h"
#include "unknwn.h"

typedef unsigned char boolean;

typedef enum TrustLevel {
  BaseTrust = 0,
  PartialTrust = 1,
  FullTrust = 2
} TrustLevel;

extern "C" const IID IID_IInspectable;

struct IInspectable: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG *iidCount, IID **iids) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING *className) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel *trustLevel) = 0;
};
