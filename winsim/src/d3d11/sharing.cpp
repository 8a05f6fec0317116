/**
 * @file winsim/src/d3d11/sharing.cpp
 * @brief NT handles of shared textures and opening them on another device:
 *        both devices' textures share pixels and keyed mutex.
 */
#include "core/failures.h"
#include "core/handles.h"
#include "d3d11/resources.h"

namespace winsim::d3d11 {
  namespace {
    /// What a shared handle stands for.
    class shared_texture_t: public core::kernel_object_t {
    public:
      D3D11_TEXTURE2D_DESC desc {};
      UINT row_pitch = 0;
      // These pointers are shared, not copied, so the pixels and the mutex state live on for the
      // handle even after the texture that made it is gone.
      std::shared_ptr<std::vector<std::uint8_t>> bytes;
      std::shared_ptr<keyed_mutex_state_t> keyed_mutex;
    };

    constexpr UINT shared_flags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  }  // namespace

  HRESULT texture_t::CreateSharedHandle(const SECURITY_ATTRIBUTES *, DWORD, LPCWSTR, HANDLE *pHandle) {
    if (auto error = core::take_failure("CreateSharedHandle")) {
      return static_cast<HRESULT>(error);
    }
    if (!pHandle) {
      return E_INVALIDARG;
    }
    // The test is for the NT-handle bit alone: a texture created without it gets E_INVALIDARG and
    // *pHandle stays as it was.
    if (!(desc_.MiscFlags & shared_flags)) {
      return E_INVALIDARG;
    }
    auto shared = std::make_shared<shared_texture_t>();
    shared->desc = desc_;
    shared->row_pitch = row_pitch_;
    // Only the pointers are copied from here on, so a write through one device's texture shows up
    // in the other's.
    shared->bytes = bytes_;
    shared->keyed_mutex = keyed_mutex_;
    *pHandle = core::open_handle(std::move(shared));
    return S_OK;
  }

  HRESULT device_t::OpenSharedResource1(HANDLE hResource, REFIID returnedInterface, void **ppResource) {
    if (auto error = core::take_failure("OpenSharedResource1")) {
      return static_cast<HRESULT>(error);
    }
    if (!ppResource) {
      return E_INVALIDARG;
    }
    *ppResource = nullptr;
    auto shared = core::find_handle_as<shared_texture_t>(hResource);
    if (!shared) {
      return E_INVALIDARG;
    }
    auto *texture = new texture_t {this, shared->desc, shared->row_pitch, shared->bytes, shared->keyed_mutex};
    auto result = texture->QueryInterface(returnedInterface, ppResource);
    // On success QueryInterface has given the caller its own reference, so this drops the one from
    // creation. If the interface is refused, it is the last one, the texture goes away and
    // *ppResource stays null.
    texture->Release();
    return result;
  }
}  // namespace winsim::d3d11
