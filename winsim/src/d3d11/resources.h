/**
 * @file winsim/src/d3d11/resources.h
 * @brief Direct3D 11 devices, their immediate context, textures (byte
 *        arrays) and buffers.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <d3d11_1.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>

#include "dxgi/com_object.h"

namespace winsim::d3d11 {

  // A forward declaration is enough, as device_t only keeps a pointer and the full class further
  // down needs device_t in turn.
  class context_t;
  struct pipeline_state_t;

  /// The keyed mutex of a shared texture, one for every device that opened it.
  struct keyed_mutex_state_t {
    // Guards `owned` and `released_key`, which have to change together: a waiter that saw one
    // without the other could take the mutex with the wrong key.
    std::mutex mutex;
    // Signalled by ReleaseSync after both fields are set; AcquireSync waits on it and tests them
    // again at each wake-up.
    std::condition_variable released;
    // A plain flag, not tied to a thread, so one thread may acquire and another release.
    bool owned = false;
    // The key of the last release, and the only one that can acquire next. It keeps its value
    // while the mutex is owned, but has no effect until the release replaces it.
    UINT64 released_key = 0;
  };

  // One object answers for the D3D11 device, the DXGI device and the multithread interface, so a
  // caller can move between them with QueryInterface. Textures, buffers and the context each hold
  // a reference to it, which keeps it alive until the last of them is gone.
  class device_t: public dxgi::com_object_t<ID3D11Device1, IDXGIDevice1, ID3D11Multithread> {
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

    // Multithread protection is only recorded: the substitute's contexts serialise themselves.
    void STDMETHODCALLTYPE Enter() override {
    }
    void STDMETHODCALLTYPE Leave() override {
    }
    BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) override {
      // The exchange stores the new setting and returns the previous one in a single step, as the
      // interface expects the old state back. Two threads switching it at once can't both see the
      // same old value by accident.
      return multithread_protected_.exchange(bMTProtect);
    }
    BOOL STDMETHODCALLTYPE GetMultithreadProtected() override {
      return multithread_protected_;
    }

    // Pipeline objects (pipeline.cpp, views.cpp) and shared textures (sharing.cpp).
    HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource *pResource, const D3D11_SHADER_RESOURCE_VIEW_DESC *pDesc, ID3D11ShaderResourceView **ppSRView) override;
    HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource *pResource, const D3D11_RENDER_TARGET_VIEW_DESC *pDesc, ID3D11RenderTargetView **ppRTView) override;
    HRESULT STDMETHODCALLTYPE CreateVertexShader(const void *pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage *pClassLinkage, ID3D11VertexShader **ppVertexShader) override;
    HRESULT STDMETHODCALLTYPE CreatePixelShader(const void *pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage *pClassLinkage, ID3D11PixelShader **ppPixelShader) override;
    HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC *pBlendStateDesc, ID3D11BlendState **ppBlendState) override;
    HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC *pSamplerDesc, ID3D11SamplerState **ppSamplerState) override;
    HRESULT STDMETHODCALLTYPE OpenSharedResource1(HANDLE hResource, REFIID returnedInterface, void **ppResource) override;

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
    // Holds a reference from construction until the destructor. The accessor above hands it out
    // uncounted, so a caller that keeps the pointer beyond the device's life has to add its own.
    IDXGIAdapter1 *adapter_;
    D3D_FEATURE_LEVEL level_;
    // Set at construction and read in find_interface only; it decides if a query for ID3D11Device1
    // succeeds.
    bool offers_device1_;
    INT gpu_thread_priority_ = 0;
    // Starts at 3, the DXGI default, so a caller that reads the latency before setting it sees the
    // usual value.
    UINT maximum_frame_latency_ = 3;
    // Atomic because the setting can be read and switched from several threads without taking a
    // lock.
    std::atomic<BOOL> multithread_protected_ {FALSE};
    // Guards `context_` while GetImmediateContext looks it up or creates it, and while the dying
    // context clears it.
    std::mutex context_mutex_;
    // Not counted on purpose. The context holds a reference to the device, so a counted pointer
    // back would form a cycle and neither would ever be destroyed. Null until the first request
    // and again once the context is gone.
    context_t *context_ = nullptr;
  };

  /// A texture: rows of `row_pitch` bytes in memory, shared with the desktop
  /// picture for duplicated frames.
  class texture_t: public dxgi::com_object_t<ID3D11Texture2D, IDXGIResource1, IDXGIKeyedMutex> {
  public:
    // Starts with a keyed mutex state of its own, free and with key 0. The bytes must cover
    // row_pitch times storage_rows(format, height), since copies work from those figures without
    // checking the vector's size.
    texture_t(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &desc, UINT row_pitch, std::shared_ptr<std::vector<std::uint8_t>> bytes);
    /// A texture opened through a shared handle: the same pixels and keyed mutex.
    texture_t(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &desc, UINT row_pitch, std::shared_ptr<std::vector<std::uint8_t>> bytes, std::shared_ptr<keyed_mutex_state_t> keyed_mutex);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC *pDesc) override;
    HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 Key, DWORD dwMilliseconds) override;
    HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 Key) override;
    HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES *pAttributes, DWORD dwAccess, LPCWSTR lpName, HANDLE *pHandle) override;

    const D3D11_TEXTURE2D_DESC &desc() const {
      return desc_;
    }

    UINT row_pitch() const {
      return row_pitch_;
    }

    // Returns the shared storage itself, so a write is seen by every texture that holds the same
    // bytes. The vector must not be resized while mapped, because Map gives out a pointer into it.
    std::vector<std::uint8_t> &bytes() {
      return *bytes_;
    }

    // No reference is added; the pointer is good for as long as the texture is. GetDevice is the
    // counted way to get it.
    ID3D11Device *device() const {
      return device_;
    }

    // Set by Map and cleared by Unmap. While it is set, another Map of this texture returns
    // E_INVALIDARG.
    bool mapped = false;

  protected:
    ~texture_t() override;
    void *find_interface(REFIID iid) override;

  private:
    ID3D11Device *device_;
    D3D11_TEXTURE2D_DESC desc_;
    // Bytes from one row to the next. It is at least the width times the bytes per pixel, and more
    // on staging textures when row padding is configured, so offsets must be computed from it and
    // not from the width.
    UINT row_pitch_;
    // Shared ownership lets the pixels outlive this texture when the desktop picture or another
    // texture still uses them.
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
    // Every texture has a state, but callers reach it only when the keyed mutex flag makes the
    // interface available.
    std::shared_ptr<keyed_mutex_state_t> keyed_mutex_;
  };

  // The content is fixed at construction, as the only access to it is const. The context's Map and
  // UpdateSubresource accept textures only, so new constants need a new buffer.
  class buffer_t: public dxgi::com_object_t<ID3D11Buffer> {
  public:
    buffer_t(ID3D11Device *device, const D3D11_BUFFER_DESC &desc, std::vector<std::uint8_t> bytes);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC *pDesc) override;

    // A reference into the buffer, valid only while the buffer lives; whoever keeps it has to hold
    // a reference to the buffer too.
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

  // Copies and maps work directly on the textures' bytes and are finished when the call returns,
  // so there is no queue to flush before reading a result. The device hands out the same context
  // to all callers while one exists, so they share its bound state.
  class context_t: public dxgi::com_object_t<ID3D11DeviceContext> {
  public:
    explicit context_t(device_t *device);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE CopyResource(ID3D11Resource *pDstResource, ID3D11Resource *pSrcResource) override;
    HRESULT STDMETHODCALLTYPE Map(ID3D11Resource *pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags, D3D11_MAPPED_SUBRESOURCE *pMappedResource) override;
    void STDMETHODCALLTYPE Unmap(ID3D11Resource *pResource, UINT Subresource) override;
    void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource *pDstResource, UINT DstSubresource, const D3D11_BOX *pDstBox, const void *pSrcData, UINT SrcRowPitch, UINT SrcDepthPitch) override;

    // The pipeline (pipeline.cpp).
    void STDMETHODCALLTYPE PSSetShaderResources(UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView *const *ppShaderResourceViews) override;
    void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader *pPixelShader, ID3D11ClassInstance *const *ppClassInstances, UINT NumClassInstances) override;
    void STDMETHODCALLTYPE PSSetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState *const *ppSamplers) override;
    void STDMETHODCALLTYPE PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer *const *ppConstantBuffers) override;
    void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader *pVertexShader, ID3D11ClassInstance *const *ppClassInstances, UINT NumClassInstances) override;
    void STDMETHODCALLTYPE VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer *const *ppConstantBuffers) override;
    void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) override;
    void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumViews, ID3D11RenderTargetView *const *ppRenderTargetViews, ID3D11DepthStencilView *pDepthStencilView) override;
    void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState *pBlendState, const FLOAT BlendFactor[4], UINT SampleMask) override;
    void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT *pViewports) override;
    void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView *pRenderTargetView, const FLOAT ColorRGBA[4]) override;
    void STDMETHODCALLTYPE Draw(UINT VertexCount, UINT StartVertexLocation) override;

  protected:
    ~context_t() override;
    void *find_interface(REFIID iid) override;

  private:
    /// The bound pipeline, made at first use.
    pipeline_state_t &pipeline();

    // A counted reference, typed as device_t and not as the interface because the destructor has
    // to call forget_context.
    device_t *device_;
    // Empty until pipeline() is first needed. A shared_ptr accepts a type that is only declared
    // here, since it remembers how to delete the object from the place where it was made; a
    // unique_ptr would need the full type wherever the context is destroyed.
    std::shared_ptr<pipeline_state_t> pipeline_;
  };

  /// Bytes per pixel of a texture format; 0 for formats the model has no size for.
  UINT bytes_per_pixel(DXGI_FORMAT format);

  /// Rows of storage a texture of `height` rows needs (more for planar formats).
  UINT storage_rows(DXGI_FORMAT format, UINT height);

  /// A texture for a duplicated desktop frame that shares the picture's bytes.
  texture_t *make_desktop_texture(ID3D11Device *device, UINT width, UINT height, DXGI_FORMAT format, std::shared_ptr<std::vector<std::uint8_t>> picture);

}  // namespace winsim::d3d11
