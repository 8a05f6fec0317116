/**
 * @file winsim/include/dxgi1_5.h
 * @brief IDXGIOutput5: duplication with a list of accepted formats.
 */
#pragma once

#include "dxgi1_2.h"

extern "C" const IID IID_IDXGIOutput5;

struct IDXGIOutput5: IDXGIOutput1 {
  virtual HRESULT STDMETHODCALLTYPE DuplicateOutput1(IUnknown *pDevice, UINT Flags, UINT SupportedFormatsCount, const DXGI_FORMAT *pSupportedFormats, IDXGIOutputDuplication **ppOutputDuplication) = 0;
};
