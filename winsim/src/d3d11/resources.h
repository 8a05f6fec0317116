/**
 * @file winsim/src/d3d11/resources.h
 * @brief Direct3D 11 devices, their immediate context, textures (byte
 *        arrays) and buffers.
 */
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <d3d11_1.h>

#include "dxgi/com_object.h"

namespace winsim::d3d11 {

  class context_t;

  class device_t: public dxgi::com_object_t<ID3D11Device1, IDXGIDevice1> {
  public:
    device_t(IDXGIAdapter1 *adapter, D3D_FEATURE_LEVEL level, bool offers_device1);

    HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC *pDesc, const D3D11_SUBRESOURCE_DATA *pInitialData, ID3D11Buffer **ppBuffer) override;
    HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC *pDesc, const D3D11_SUBRESOURCE_DATA *pInitialData, ID3D11Texture2D **ppTexture2D) override;
    void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext **ppImmediateContext) override;
    D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override;

    HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter **pAdapter) override;
    HRESULT STDMETHODCALLTYPE SetGPUThreadPriority(INT Priority) override;
    HRESULT STDMETHODCALLTYPE GetGPUThreadPriority(INT *pPriority) override;
    HRESULT STDMETHODCALLTYPE SetMaximumFrameLatency(UINT MaxLatency) override;
    HRESULT STDMETHODCALLTYPE GetMaximumFrameLatency(UINT *pMaxLatency) override;

    /// The adapter the device was made on (no reference added).
    IDXGIAdapter1 *adapter() const {
      return adapter_;
    }

    /// Called by the context as it goes away.
    void forget_context();

  protected:
    ~device_t() override;
    void *find_interface(REFIID iid) override;

  private:
    IDXGIAdapter1 *adapter_;
    D3D_FEATURE_LEVEL level_;
    bool offers_device1_;
    INT gpu_thread_priority_ = 0;
    UINT maximum_frame_latency_ = 3;
    std::mutex context_mutex_;
    context_t *context_ = nullptr;
  };

  /// A texture: rows of `row_pitch` bytes in memory, shared with the desktop
  /// picture for duplicated frames.
  class texture_t: public dxgi::com_object_t<ID3D11Texture2D, IDXGIResource, IDXGIKeyedMutex> {
  public:
    texture_t(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &desc, UINT row_pitch, std::shared_ptr<std::vector<std::uint8_t>> bytes);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC *pDesc) override;
    HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 Key, DWORD dwMilliseconds) override;
    HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 Key) override;

    const D3D11_TEXTURE2D_DESC &desc() const {
      return desc_;
    }

    UINT row_pitch() const {
      return row_pitch_;
    }

    std::vector<std::uint8_t> &bytes() {
      return *bytes_;
    }

    bool mapped = false;

  protected:
    ~texture_t() override;
    void *find_interface(REFIID iid) override;

  private:
    ID3D11Device *device_;
    D3D11_TEXTURE2D_DESC desc_;
    UINT row_pitch_;
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
    std::mutex key_mutex_;
    std::condition_variable key_released_;
    bool key_owned_ = false;
    UINT64 released_key_ = 0;
  };

  class buffer_t: public dxgi::com_object_t<ID3D11Buffer> {
  public:
    buffer_t(ID3D11Device *device, const D3D11_BUFFER_DESC &desc, std::vector<std::uint8_t> bytes);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC *pDesc) override;

    const std::vector<std::uint8_t> &bytes() const {
      return bytes_;
    }

  protected:
    ~buffer_t() override;
    void *find_interface(REFIID iid) override;

  private:
    ID3D11Device *device_;
    D3D11_BUFFER_DESC desc_;
    std::vector<std::uint8_t> bytes_;
  };

  class context_t: public dxgi::com_object_t<ID3D11DeviceContext> {
  public:
    explicit context_t(device_t *device);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE CopyResource(ID3D11Resource *pDstResource, ID3D11Resource *pSrcResource) override;
    HRESULT STDMETHODCALLTYPE Map(ID3D11Resource *pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags, D3D11_MAPPED_SUBRESOURCE *pMappedResource) override;
    void STDMETHODCALLTYPE Unmap(ID3D11Resource *pResource, UINT Subresource) override;
    void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource *pDstResource, UINT DstSubresource, const D3D11_BOX *pDstBox, const void *pSrcData, UINT SrcRowPitch, UINT SrcDepthPitch) override;

  protected:
    ~context_t() override;
    void *find_interface(REFIID iid) override;

  private:
    device_t *device_;
  };

  /// Bytes per pixel of a texture format; 0 for formats the model has no size for.
  UINT bytes_per_pixel(DXGI_FORMAT format);

  /// Rows of storage a texture of `height` rows needs (more for planar formats).
  UINT storage_rows(DXGI_FORMAT format, UINT height);

  /// A texture for a duplicated desktop frame that shares the picture's bytes.
  texture_t *make_desktop_texture(ID3D11Device *device, UINT width, UINT height, DXGI_FORMAT format, std::shared_ptr<std::vector<std::uint8_t>> picture);

}  // namespace winsim::d3d11
