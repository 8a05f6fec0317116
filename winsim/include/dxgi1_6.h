/**
 * @file winsim/include/dxgi1_6.h
 * @brief IDXGIOutput6: the output's colour description.
 */
#pragma once

#include "dxgi1_5.h"

/* Extends the output description with bit depth, colour space and luminance range, which a caller
   reads through GetDesc1 to tell an HDR output from an SDR one. */
typedef struct DXGI_OUTPUT_DESC1 {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
  UINT BitsPerColor;
  DXGI_COLOR_SPACE_TYPE ColorSpace;
  /* Primaries and white point are CIE 1931 x, y pairs. */
  FLOAT RedPrimary[2];
  FLOAT GreenPrimary[2];
  FLOAT BluePrimary[2];
  FLOAT WhitePoint[2];
  FLOAT MinLuminance;
  FLOAT MaxLuminance;
  FLOAT MaxFullFrameLuminance;
} DXGI_OUTPUT_DESC1;

extern "C" const IID IID_IDXGIOutput6;

struct IDXGIOutput6: IDXGIOutput5 {
  virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_OUTPUT_DESC1 *pDesc) = 0;
};
