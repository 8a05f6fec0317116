/**
 * @file winsim/src/d3d11/resources.cpp
 * @brief Textures, buffers, the immediate context and the device.
 */
#include "d3d11/resources.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <synchapi.h>
#include <winbase.h>

#include "core/failures.h"
#include "dxgi/state.h"

namespace winsim::d3d11 {
  namespace {
    // The cast yields null for a null pointer and for a resource that is not a texture, such as a
    // buffer_t. The context's methods rely on this one check to turn such calls away.
    texture_t *as_texture(ID3D11Resource *resource) {
      return dynamic_cast<texture_t *>(resource);
    }

    // Usage, flags and row pitch are left out on purpose of the comparison, so a default texture
    // can be copied to a staging one whose rows are padded. Formats must be identical:
    // R8G8B8A8_UNORM and B8G8R8A8_UNORM do not match although both take 4 bytes.
    bool same_shape(const D3D11_TEXTURE2D_DESC &left, const D3D11_TEXTURE2D_DESC &right) {
      return left.Width == right.Width && left.Height == right.Height && left.Format == right.Format;
    }

    // Copies `rows` rows of `row_bytes` between two pitches.
    void copy_rows(std::uint8_t *target, UINT target_pitch, const std::uint8_t *source, UINT source_pitch, UINT row_bytes, UINT rows) {
      // One block copy is right only when neither side has padding. At 1920 pixels of 4 bytes both
      // pitches and row_bytes are 7680, so 1080 rows go as 8294400 bytes; with a target pitch of
      // 7744 the loop below runs instead.
      if (target_pitch == source_pitch && row_bytes == source_pitch) {
        std::memcpy(target, source, static_cast<std::size_t>(row_bytes) * rows);
        return;
      }
      // Each side advances by its own pitch while only row_bytes are copied, so padding in the
      // target keeps its old content and padding in the source is not read.
      for (UINT row = 0; row < rows; ++row) {
        std::memcpy(target + static_cast<std::size_t>(row) * target_pitch, source + static_cast<std::size_t>(row) * source_pitch, row_bytes);
      }
    }
  }  // namespace

  // The planar formats give the size of one luma sample, not an average over all planes;
  // storage_rows accounts for the chroma. CreateTexture2D takes a result of 0 as an unsupported
  // format and refuses it.
  UINT bytes_per_pixel(DXGI_FORMAT format) {
    switch (format) {
      case DXGI_FORMAT_R16G16B16A16_FLOAT:
        return 8;
      case DXGI_FORMAT_R10G10B10A2_UNORM:
      case DXGI_FORMAT_R10G10B10A2_UINT:
      case DXGI_FORMAT_R8G8B8A8_UINT:
      case DXGI_FORMAT_R16G16_UNORM:
      case DXGI_FORMAT_Y410:
      case DXGI_FORMAT_R8G8B8A8_UNORM:
      case DXGI_FORMAT_B8G8R8A8_UNORM:
      case DXGI_FORMAT_B8G8R8X8_UNORM:
        return 4;
      case DXGI_FORMAT_AYUV:
        return 4;
      case DXGI_FORMAT_R8G8_UNORM:
      case DXGI_FORMAT_R16_UINT:
      case DXGI_FORMAT_R16_UNORM:
      // A P010 sample takes 2 bytes. Its chroma rows are as wide in bytes as its luma rows,
      // because each U and V pair serves two columns, so one row size fits both planes.
      case DXGI_FORMAT_P010:
        return 2;
      case DXGI_FORMAT_NV12:
        return 1;
      case DXGI_FORMAT_R8_UNORM:
        return 1;
      default:
        return 0;
    }
  }

  UINT storage_rows(DXGI_FORMAT format, UINT height) {
    // The planar 4:2:0 formats keep a half-height chroma plane below the luma rows.
    if (format == DXGI_FORMAT_NV12 || format == DXGI_FORMAT_P010) {
      // The chroma height is rounded up so that an odd last luma row still has chroma. A height of
      // 1080 gives 1080 + 540 = 1620 rows, and a height of 5 gives 5 + 3 = 8.
      return height + (height + 1) / 2;
    }
    return height;
  }

  // Textures.

  texture_t::texture_t(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &desc, UINT row_pitch, std::shared_ptr<std::vector<std::uint8_t>> bytes):
      device_ {dxgi::add_reference(device)},
      desc_ {desc},
      row_pitch_ {row_pitch},
      bytes_ {std::move(bytes)},
      keyed_mutex_ {std::make_shared<keyed_mutex_state_t>()} {
  }

  // The caller's keyed mutex state is adopted instead of a new one being made, so an acquire
  // through one texture blocks the others that hold the same state. It must not be null, as
  // AcquireSync and ReleaseSync dereference it unchecked.
  texture_t::texture_t(ID3D11Device *device, const D3D11_TEXTURE2D_DESC &desc, UINT row_pitch, std::shared_ptr<std::vector<std::uint8_t>> bytes, std::shared_ptr<keyed_mutex_state_t> keyed_mutex):
      device_ {dxgi::add_reference(device)},
      desc_ {desc},
      row_pitch_ {row_pitch},
      bytes_ {std::move(bytes)},
      keyed_mutex_ {std::move(keyed_mutex)} {
  }

  texture_t::~texture_t() {
    // Balances the reference taken in the constructor. This may be the last one, so the device can
    // be destroyed here and must not be used afterwards.
    device_->Release();
  }

  // Each cast picks the base whose vtable matches the requested interface; the bases sit at
  // different addresses, so returning a plain `this` would be wrong. IUnknown always maps to the
  // ID3D11Texture2D base, since COM compares objects by that pointer.
  void *texture_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == IID_ID3D11Resource || iid == IID_ID3D11Texture2D) {
      return static_cast<ID3D11Texture2D *>(this);
    }
    if (iid == IID_IDXGIObject || iid == IID_IDXGIDeviceSubObject || iid == IID_IDXGIResource) {
      return static_cast<IDXGIResource *>(this);
    }
    if (iid == IID_IDXGIResource1) {
      return static_cast<IDXGIResource1 *>(this);
    }
    // The class implements the keyed mutex for every texture, but it is offered only to those
    // created with the keyed mutex flag.
    if (iid == IID_IDXGIKeyedMutex && (desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) {
      return static_cast<IDXGIKeyedMutex *>(this);
    }
    return nullptr;
  }

  void texture_t::GetDevice(ID3D11Device **ppDevice) {
    *ppDevice = dxgi::add_reference(device_);
  }

  void texture_t::GetDesc(D3D11_TEXTURE2D_DESC *pDesc) {
    *pDesc = desc_;
  }

  // Waits until the mutex is free and was last released with this same key, then takes it. A new
  // state is free with key 0, so the first acquire has to ask for 0; after ReleaseSync(1) only
  // AcquireSync(1) gets through.
  HRESULT texture_t::AcquireSync(UINT64 Key, DWORD dwMilliseconds) {
    if (auto error = core::take_failure("AcquireSync")) {
      return static_cast<HRESULT>(error);
    }
    auto &state = *keyed_mutex_;
    std::unique_lock lock {state.mutex};
    auto available = [&] {
      return !state.owned && state.released_key == Key;
    };
    // INFINITE needs its own branch, because as a count of milliseconds it would end after about
    // 49.7 days.
    if (dwMilliseconds == INFINITE) {
      state.released.wait(lock, available);
    }
    else if (!state.released.wait_for(lock, std::chrono::milliseconds {dwMilliseconds}, available)) {
      // WAIT_TIMEOUT is a positive value, so SUCCEEDED() is true for it. Callers have to compare
      // against S_OK to know that they own the mutex. A timeout of 0 tests the condition once and
      // returns without waiting.
      return static_cast<HRESULT>(WAIT_TIMEOUT);
    }
    state.owned = true;
    return S_OK;
  }

  HRESULT texture_t::ReleaseSync(UINT64 Key) {
    auto &state = *keyed_mutex_;
    {
      std::lock_guard lock {state.mutex};
      // Releasing a mutex nobody holds fails and leaves the stored key as it was.
      if (!state.owned) {
        return E_FAIL;
      }
      state.owned = false;
      state.released_key = Key;
    }
    // Waiters may be waiting for different keys, so all are woken and each tests its own; waking
    // just one could pick a thread with another key and leave the right one asleep. The lock is
    // already dropped, so they can take it at once.
    state.released.notify_all();
    return S_OK;
  }

  // The picture is shared, not copied, so later changes to it show through the texture. Its rows
  // must be tightly packed, for example 7680 bytes for 1920 pixels of 4 bytes. With default usage
  // Map refuses the result; to read it, copy it to a staging texture first.
  texture_t *make_desktop_texture(ID3D11Device *device, UINT width, UINT height, DXGI_FORMAT format, std::shared_ptr<std::vector<std::uint8_t>> picture) {
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    return new texture_t {device, desc, width * bytes_per_pixel(format), std::move(picture)};
  }

  // Buffers.

  buffer_t::buffer_t(ID3D11Device *device, const D3D11_BUFFER_DESC &desc, std::vector<std::uint8_t> bytes):
      device_ {dxgi::add_reference(device)},
      desc_ {desc},
      bytes_ {std::move(bytes)} {
  }

  buffer_t::~buffer_t() {
    device_->Release();
  }

  void *buffer_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == IID_ID3D11Resource || iid == IID_ID3D11Buffer) {
      return static_cast<ID3D11Buffer *>(this);
    }
    return nullptr;
  }

  void buffer_t::GetDevice(ID3D11Device **ppDevice) {
    *ppDevice = dxgi::add_reference(device_);
  }

  void buffer_t::GetDesc(D3D11_BUFFER_DESC *pDesc) {
    *pDesc = desc_;
  }

  // The immediate context.

  context_t::context_t(device_t *device):
      device_ {device} {
    device_->AddRef();
  }

  context_t::~context_t() {
    // The device must drop its pointer before the reference is released, as that release can
    // destroy the device.
    device_->forget_context();
    device_->Release();
  }

  void *context_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == IID_ID3D11DeviceContext) {
      return static_cast<ID3D11DeviceContext *>(this);
    }
    return nullptr;
  }

  void context_t::GetDevice(ID3D11Device **ppDevice) {
    *ppDevice = dxgi::add_reference(static_cast<ID3D11Device *>(device_));
  }

  void context_t::CopyResource(ID3D11Resource *pDstResource, ID3D11Resource *pSrcResource) {
    auto *target = as_texture(pDstResource);
    auto *source = as_texture(pSrcResource);
    // CopyResource has no return value, so a call with unsuitable resources simply leaves the
    // target unchanged. Copying a texture onto itself is also skipped, because memcpy does not
    // allow overlapping ranges.
    if (!target || !source || target == source || !same_shape(target->desc(), source->desc())) {
      return;
    }
    auto row_bytes = source->desc().Width * bytes_per_pixel(source->desc().Format);
    // Planar formats keep their chroma rows below the luma rows; they are copied too.
    copy_rows(target->bytes().data(), target->row_pitch(), source->bytes().data(), source->row_pitch(), row_bytes, storage_rows(source->desc().Format, source->desc().Height));
  }

  HRESULT context_t::Map(ID3D11Resource *pResource, UINT Subresource, D3D11_MAP MapType, UINT, D3D11_MAPPED_SUBRESOURCE *pMappedResource) {
    if (auto error = core::take_failure("Map")) {
      return static_cast<HRESULT>(error);
    }
    auto *texture = as_texture(pResource);
    // Only subresource 0 exists in this model, and a texture that is already mapped has to be
    // unmapped before it can be mapped again.
    if (!texture || !pMappedResource || Subresource != 0 || texture->mapped) {
      return E_INVALIDARG;
    }
    auto wants_read = MapType == D3D11_MAP_READ || MapType == D3D11_MAP_READ_WRITE;
    if (texture->desc().Usage != D3D11_USAGE_STAGING && texture->desc().Usage != D3D11_USAGE_DYNAMIC) {
      return E_INVALIDARG;
    }
    // Only the read modes require CPU read access; mapping for writing or discarding passes
    // without that flag.
    if (wants_read && !(texture->desc().CPUAccessFlags & D3D11_CPU_ACCESS_READ)) {
      return E_INVALIDARG;
    }
    texture->mapped = true;
    // The pointer leads straight into the texture's storage, so writes take effect at once and
    // Unmap has nothing to copy back. Callers must step by RowPitch, which can exceed the width in
    // bytes on staging textures.
    pMappedResource->pData = texture->bytes().data();
    pMappedResource->RowPitch = texture->row_pitch();
    pMappedResource->DepthPitch = texture->row_pitch() * texture->desc().Height;
    return S_OK;
  }

  void context_t::Unmap(ID3D11Resource *pResource, UINT) {
    if (auto *texture = as_texture(pResource)) {
      texture->mapped = false;
    }
  }

  void context_t::UpdateSubresource(ID3D11Resource *pDstResource, UINT, const D3D11_BOX *pDstBox, const void *pSrcData, UINT SrcRowPitch, UINT) {
    auto *texture = as_texture(pDstResource);
    // Only whole-texture updates are carried out; a call that passes a destination box changes
    // nothing.
    if (!texture || !pSrcData || pDstBox) {
      return;
    }
    auto row_bytes = texture->desc().Width * bytes_per_pixel(texture->desc().Format);
    copy_rows(texture->bytes().data(), texture->row_pitch(), static_cast<const std::uint8_t *>(pSrcData), SrcRowPitch, row_bytes, texture->desc().Height);
  }

  // The device.

  device_t::device_t(IDXGIAdapter1 *adapter, D3D_FEATURE_LEVEL level, bool offers_device1):
      adapter_ {dxgi::add_reference(adapter)},
      level_ {level},
      offers_device1_ {offers_device1} {
  }

  device_t::~device_t() {
    adapter_->Release();
  }

  void *device_t::find_interface(REFIID iid) {
    // A request for ID3D11Device1 is refused when the device was made without it, although the
    // class implements it, so callers can meet a device that has only the base interface.
    if (iid == IID_IUnknown || iid == IID_ID3D11Device || (iid == IID_ID3D11Device1 && offers_device1_)) {
      return static_cast<ID3D11Device1 *>(this);
    }
    if (iid == IID_IDXGIObject || iid == IID_IDXGIDevice || iid == IID_IDXGIDevice1) {
      return static_cast<IDXGIDevice1 *>(this);
    }
    // The order of the test matters: the injected failure is looked up only when this interface is
    // requested, not on every other query.
    if (iid == IID_ID3D11Multithread && !core::take_failure("ID3D11Multithread")) {
      return static_cast<ID3D11Multithread *>(this);
    }
    return nullptr;
  }

  HRESULT device_t::CreateBuffer(const D3D11_BUFFER_DESC *pDesc, const D3D11_SUBRESOURCE_DATA *pInitialData, ID3D11Buffer **ppBuffer) {
    if (auto error = core::take_failure("CreateBuffer")) {
      return static_cast<HRESULT>(error);
    }
    // Immutable buffers can't be filled later, so they need their data now.
    if (!pDesc || !ppBuffer || pDesc->ByteWidth == 0 || (pDesc->Usage == D3D11_USAGE_IMMUTABLE && (!pInitialData || !pInitialData->pSysMem))) {
      return E_INVALIDARG;
    }
    // The vector starts zeroed, which is what a buffer without initial data holds. With initial
    // data, the source must supply at least ByteWidth bytes.
    std::vector<std::uint8_t> bytes(pDesc->ByteWidth);
    if (pInitialData && pInitialData->pSysMem) {
      std::memcpy(bytes.data(), pInitialData->pSysMem, bytes.size());
    }
    *ppBuffer = new buffer_t {this, *pDesc, std::move(bytes)};
    return S_OK;
  }

  HRESULT device_t::CreateTexture2D(const D3D11_TEXTURE2D_DESC *pDesc, const D3D11_SUBRESOURCE_DATA *pInitialData, ID3D11Texture2D **ppTexture2D) {
    if (auto error = core::take_failure("CreateTexture2D")) {
      return static_cast<HRESULT>(error);
    }
    if (!pDesc || !ppTexture2D || pDesc->Width == 0 || pDesc->Height == 0 || bytes_per_pixel(pDesc->Format) == 0) {
      return E_INVALIDARG;
    }
    auto row_pitch = pDesc->Width * bytes_per_pixel(pDesc->Format);
    // Staging rows get the configured extra bytes: with a padding of 64, a row of 1920 four-byte
    // pixels has a pitch of 7744 instead of 7680. The lock covers just this read of the shared
    // setting and is gone before dxgi::record runs.
    if (pDesc->Usage == D3D11_USAGE_STAGING) {
      auto &current = dxgi::state();
      std::lock_guard lock {current.mutex};
      row_pitch += current.staging_row_padding;
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(row_pitch) * storage_rows(pDesc->Format, pDesc->Height), 0);
    auto *texture = new texture_t {this, *pDesc, row_pitch, std::move(bytes)};
    if (pInitialData && pInitialData->pSysMem) {
      copy_rows(texture->bytes().data(), row_pitch, static_cast<const std::uint8_t *>(pInitialData->pSysMem), pInitialData->SysMemPitch, pDesc->Width * bytes_per_pixel(pDesc->Format), pDesc->Height);
    }
    dxgi::record([&](dxgi::recorded_t &recorded) {
      recorded.textures_created.push_back({pDesc->Width, pDesc->Height, static_cast<std::uint32_t>(pDesc->Format), static_cast<std::uint32_t>(pDesc->Usage), pDesc->BindFlags, pDesc->CPUAccessFlags, pDesc->MiscFlags});
    });
    *ppTexture2D = texture;
    return S_OK;
  }

  void device_t::GetImmediateContext(ID3D11DeviceContext **ppImmediateContext) {
    // Without the lock, two threads making the first call could each create a context. A new
    // context goes out with its initial reference, whereas an existing one needs AddRef for the
    // additional caller.
    std::lock_guard lock {context_mutex_};
    if (context_) {
      context_->AddRef();
    }
    else {
      context_ = new context_t {this};
    }
    *ppImmediateContext = context_;
  }

  // Nothing is released here because the device never counted a reference. The next
  // GetImmediateContext makes a fresh context, and state bound on the old one is gone.
  void device_t::forget_context() {
    std::lock_guard lock {context_mutex_};
    context_ = nullptr;
  }

  D3D_FEATURE_LEVEL device_t::GetFeatureLevel() {
    return level_;
  }

  HRESULT device_t::GetAdapter(IDXGIAdapter **pAdapter) {
    // The out pointer is cleared on an injected failure, so the caller isn't left with an old
    // value to release.
    if (auto error = core::take_failure("GetAdapter")) {
      *pAdapter = nullptr;
      return static_cast<HRESULT>(error);
    }
    *pAdapter = dxgi::add_reference(adapter_);
    return S_OK;
  }

  HRESULT device_t::SetGPUThreadPriority(INT Priority) {
    if (auto error = core::take_failure("SetGPUThreadPriority")) {
      return static_cast<HRESULT>(error);
    }
    // Both ends of the range are accepted. A value such as 8 is rejected before anything is stored
    // or recorded, so the previous priority stays in force.
    if (Priority < -7 || Priority > 7) {
      return E_INVALIDARG;
    }
    gpu_thread_priority_ = Priority;
    dxgi::record([&](dxgi::recorded_t &recorded) {
      recorded.gpu_thread_priority = Priority;
    });
    return S_OK;
  }

  HRESULT device_t::GetGPUThreadPriority(INT *pPriority) {
    *pPriority = gpu_thread_priority_;
    return S_OK;
  }

  HRESULT device_t::SetMaximumFrameLatency(UINT MaxLatency) {
    if (auto error = core::take_failure("SetMaximumFrameLatency")) {
      return static_cast<HRESULT>(error);
    }
    maximum_frame_latency_ = MaxLatency;
    dxgi::record([&](dxgi::recorded_t &recorded) {
      recorded.maximum_frame_latency = MaxLatency;
    });
    return S_OK;
  }

  HRESULT device_t::GetMaximumFrameLatency(UINT *pMaxLatency) {
    *pMaxLatency = maximum_frame_latency_;
    return S_OK;
  }
}  // namespace winsim::d3d11
