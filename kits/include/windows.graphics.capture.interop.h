/**
 * @file kits/include/windows.graphics.capture.interop.h
 * @brief Making a capture item for a window or a monitor handle.
 */
#pragma once

#include <windows.h>

#include <unknwn.h>

/** {3628E81B-3CAC-4C60-B7F4-23CE0E0C3356}: the capture item factory's interop interface. */
struct IGraphicsCaptureItemInterop: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void **result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void **result) = 0;
};

inline constexpr IID IID_IGraphicsCaptureItemInterop {0x3628E81B, 0x3CAC, 0x4C60, {0xB7, 0xF4, 0x23, 0xCE, 0x0E, 0x0C, 0x33, 0x56}};
