/**
 * @file winsim/include/d3d11_1.h
 * @brief ID3D11Device1, which a device may refuse to offer (<winsim/display.h>).
 */
#pragma once

#include "d3d11.h"

extern "C" const IID IID_ID3D11Device1;

struct ID3D11Device1: ID3D11Device {
  /// Opens a texture shared by another device through its NT handle; the
  /// two share pixels and keyed mutex.
  virtual HRESULT STDMETHODCALLTYPE OpenSharedResource1(HANDLE hResource, REFIID returnedInterface, void **ppResource) = 0;
};
