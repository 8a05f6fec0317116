/**
 * @file winsim/include/d3d11_4.h
 * @brief ID3D11Multithread: the device's switch that serialises its
 *        immediate context for callers on several threads.
 */
#pragma once

#include "d3d11_1.h"

extern "C" const IID IID_ID3D11Multithread;

struct ID3D11Multithread: IUnknown {
  virtual void STDMETHODCALLTYPE Enter() = 0;
  virtual void STDMETHODCALLTYPE Leave() = 0;
  /// Returns the previous setting.
  virtual BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) = 0;
  virtual BOOL STDMETHODCALLTYPE GetMultithreadProtected() = 0;
};
