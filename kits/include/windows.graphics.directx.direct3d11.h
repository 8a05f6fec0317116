/**
 * @file kits/include/windows.graphics.directx.direct3d11.h
 * @brief Windows.Graphics.DirectX.Direct3D11: the Windows Runtime's views of
 *        a Direct3D 11 device and surface.
 */
#pragma once

#include <inspectable.h>

#include <windows.graphics.directx.h>

namespace ABI::Windows::Graphics::DirectX::Direct3D11 {
  struct Direct3DMultisampleDescription {
    INT32 Count;
    INT32 Quality;
  };

  struct Direct3DSurfaceDescription {
    DirectXPixelFormat Format;
    INT32 Width;
    INT32 Height;
    Direct3DMultisampleDescription MultisampleDescription;
  };

  /** {A37624AB-8D5F-4650-9D3E-9EAE3D9BC670}: a Direct3D device. */
  struct IDirect3DDevice: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
  };

  /** {0BF4A146-13C1-4694-BEE3-7ABF15EAF586}: a Direct3D surface. */
  struct IDirect3DSurface: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Description(Direct3DSurfaceDescription *value) = 0;
  };
}  // namespace ABI::Windows::Graphics::DirectX::Direct3D11

inline constexpr IID IID___x_ABI_CWindows_CGraphics_CDirectX_CDirect3D11_CIDirect3DDevice {0xA37624AB, 0x8D5F, 0x4650, {0x9D, 0x3E, 0x9E, 0xAE, 0x3D, 0x9B, 0xC6, 0x70}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CDirectX_CDirect3D11_CIDirect3DSurface {0x0BF4A146, 0x13C1, 0x4694, {0xBE, 0xE3, 0x7A, 0xBF, 0x15, 0xEA, 0xF5, 0x86}};
