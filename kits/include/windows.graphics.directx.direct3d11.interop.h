/**
 * @file kits/include/windows.graphics.directx.direct3d11.interop.h
 * @brief Interop between DXGI and the Windows Runtime's Direct3D views:
 *        wrapping a DXGI device, and reaching the DXGI object behind a
 *        Windows Runtime device or surface.
 */
#pragma once

#include <dxgi.h>
#include <inspectable.h>

/**
 * Wraps a DXGI device as a Windows Runtime Direct3D device; the result is
 * an IInspectable that gives IDirect3DDevice and IDirect3DDxgiInterfaceAccess.
 */
extern "C" HRESULT WINAPI CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice *dxgiDevice, IInspectable **graphicsDevice);

namespace Windows::Graphics::DirectX::Direct3D11 {
  /** {A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1}: the DXGI object behind a Windows Runtime one. */
  struct IDirect3DDxgiInterfaceAccess: IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void **p) = 0;
  };
}  // namespace Windows::Graphics::DirectX::Direct3D11

inline constexpr IID IID_IDirect3DDxgiInterfaceAccess {0xA9B3D012, 0x3DF2, 0x4EE3, {0xB8, 0xD1, 0x86, 0x95, 0xF4, 0x57, 0xD3, 0xC1}};
