/**
 * @file kits/include/windows.graphics.directx.h
 * @brief Windows.Graphics.DirectX: pixel formats, numbered as DXGI_FORMAT.
 */
#pragma once

namespace ABI::Windows::Graphics::DirectX {
  enum DirectXPixelFormat {
    DirectXPixelFormat_Unknown = 0,
    DirectXPixelFormat_R16G16B16A16Float = 10,
    DirectXPixelFormat_B8G8R8A8UIntNormalized = 87,
  };
}  // namespace ABI::Windows::Graphics::DirectX
