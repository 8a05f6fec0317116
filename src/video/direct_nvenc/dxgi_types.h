/**
 * @file src/video/direct_nvenc/dxgi_types.h
 * @brief Owned references to the DXGI and Direct3D 11 interfaces that the
 *        direct NVENC encoder and display capture, above it, share.
 */
#pragma once

#include <d3d11.h>
#include <dxgi1_6.h>

#include "src/core/uniq_ptr.h"

namespace platf::dxgi {
  template <class T>
  void Release(T *object) {
    object->Release();
  }

  /** An owned COM reference, released on destruction. */
  template <class T>
  using com_ptr = util::uniq_ptr<T, Release<T>>;

  using factory1_t = com_ptr<IDXGIFactory1>;
  using adapter_t = com_ptr<IDXGIAdapter1>;
  using output_t = com_ptr<IDXGIOutput>;
  using output1_t = com_ptr<IDXGIOutput1>;
  using output5_t = com_ptr<IDXGIOutput5>;
  using output6_t = com_ptr<IDXGIOutput6>;
  using dup_t = com_ptr<IDXGIOutputDuplication>;
  using resource_t = com_ptr<IDXGIResource>;
  using dxgi_device_t = com_ptr<IDXGIDevice>;
  using dxgi_device1_t = com_ptr<IDXGIDevice1>;
  using device_t = com_ptr<ID3D11Device>;
  using device_ctx_t = com_ptr<ID3D11DeviceContext>;
  using texture2d_t = com_ptr<ID3D11Texture2D>;
  using buf_t = com_ptr<ID3D11Buffer>;
}  // namespace platf::dxgi
