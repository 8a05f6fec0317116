/**
 * @file src/video/direct_nvenc/nvenc_d3d11.h
 * @brief The NVENC encoder on Windows and Direct3D 11: the runtime loaded
 *        from the system folder, the completion event, and two ways of
 *        handing NVENC the input texture (directly, or through CUDA for
 *        10-bit 4:4:4).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>
#include <d3d11.h>

#include <cuda.h>
#include <cudaD3D11.h>
#include <nvEncodeAPI.h>

#include "src/video/direct_nvenc/dxgi_types.h"
#include "src/video/direct_nvenc/nvenc_base.h"

namespace nvenc {
  /**
   * @brief Loads "nvEncodeAPI64.dll" once and owns the completion event
   *        (auto-reset, created with the object; none means synchronous
   *        encoding).
   */
  class nvenc_d3d11: public nvenc_base {
  public:
    explicit nvenc_d3d11(NV_ENC_DEVICE_TYPE device_type);
    ~nvenc_d3d11() override;

    /** The texture the display side renders each converted frame into; no reference added, null before the first open. */
    virtual ID3D11Texture2D *input_texture() = 0;

  protected:
    bool load_runtime() override;
    bool await_completion(std::uint32_t timeout_ms) override;

    /** Creates `texture` as described unless it exists; false (logged) on failure. */
    bool create_input_texture(ID3D11Device *d3d_device, platf::dxgi::com_ptr<ID3D11Texture2D> &texture, UINT width, UINT height, DXGI_FORMAT format);

    /** Registers `resource` with NVENC unless already registered; false (logged) on failure. */
    bool register_resource(NV_ENC_INPUT_RESOURCE_TYPE type, void *resource, std::uint32_t pitch);

    HMODULE nvenc_module = nullptr;
    HANDLE event_handle = nullptr;
  };

  /** NVENC reads the Direct3D 11 texture itself: NV12, P010 and AYUV input. */
  class nvenc_d3d11_native final: public nvenc_d3d11 {
  public:
    explicit nvenc_d3d11_native(ID3D11Device *d3d_device);
    ~nvenc_d3d11_native() override;

    ID3D11Texture2D *input_texture() override {
      return texture.get();
    }

  private:
    bool register_input_surface() override;

    platf::dxgi::device_t d3d_device;
    platf::dxgi::com_ptr<ID3D11Texture2D> texture;
  };

  /**
   * @brief 10-bit 4:4:4 input: the three 16-bit planes are rendered one below
   *        the other into a tall texture, copied into pitched CUDA memory
   *        before every encode, and NVENC reads that memory.
   */
  class nvenc_d3d11_on_cuda final: public nvenc_d3d11 {
  public:
    explicit nvenc_d3d11_on_cuda(ID3D11Device *d3d_device);
    ~nvenc_d3d11_on_cuda() override;

    ID3D11Texture2D *input_texture() override {
      return texture.get();
    }

  private:
    bool load_runtime() override;
    bool register_input_surface() override;
    bool sync_input_surface() override;

    bool load_cuda_functions();
    bool create_cuda_context();
    void free_cuda_module();
    void release_cuda_objects();

    /** Holds the context current on this thread while it lives, when the push worked. */
    class context_guard_t {
    public:
      explicit context_guard_t(nvenc_d3d11_on_cuda &owner);
      ~context_guard_t();
      context_guard_t(const context_guard_t &) = delete;
      context_guard_t &operator=(const context_guard_t &) = delete;

      explicit operator bool() const {
        return pushed_;
      }

    private:
      nvenc_d3d11_on_cuda &owner_;
      bool pushed_ = false;
    };

    platf::dxgi::device_t d3d_device;
    platf::dxgi::com_ptr<ID3D11Texture2D> texture;

    // The driver's entry points, resolved by name.
    using cuInit_t = decltype(&::cuInit);
    using cuD3D11GetDevice_t = decltype(&::cuD3D11GetDevice);
    using cuCtxCreate_t = decltype(&::cuCtxCreate_v2);
    using cuCtxDestroy_t = decltype(&::cuCtxDestroy_v2);
    using cuCtxPushCurrent_t = decltype(&::cuCtxPushCurrent_v2);
    using cuCtxPopCurrent_t = decltype(&::cuCtxPopCurrent_v2);
    using cuMemAllocPitch_t = decltype(&::cuMemAllocPitch_v2);
    using cuMemFree_t = decltype(&::cuMemFree_v2);
    using cuGraphicsD3D11RegisterResource_t = decltype(&::cuGraphicsD3D11RegisterResource);
    using cuGraphicsUnregisterResource_t = decltype(&::cuGraphicsUnregisterResource);
    using cuGraphicsMapResources_t = decltype(&::cuGraphicsMapResources);
    using cuGraphicsUnmapResources_t = decltype(&::cuGraphicsUnmapResources);
    using cuGraphicsSubResourceGetMappedArray_t = decltype(&::cuGraphicsSubResourceGetMappedArray);
    using cuMemcpy2D_t = decltype(&::cuMemcpy2D_v2);

    struct cuda_functions_t {
      cuInit_t cuInit = nullptr;
      cuD3D11GetDevice_t cuD3D11GetDevice = nullptr;
      cuCtxCreate_t cuCtxCreate = nullptr;
      cuCtxDestroy_t cuCtxDestroy = nullptr;
      cuCtxPushCurrent_t cuCtxPushCurrent = nullptr;
      cuCtxPopCurrent_t cuCtxPopCurrent = nullptr;
      cuMemAllocPitch_t cuMemAllocPitch = nullptr;
      cuMemFree_t cuMemFree = nullptr;
      cuGraphicsD3D11RegisterResource_t cuGraphicsD3D11RegisterResource = nullptr;
      cuGraphicsUnregisterResource_t cuGraphicsUnregisterResource = nullptr;
      cuGraphicsMapResources_t cuGraphicsMapResources = nullptr;
      cuGraphicsUnmapResources_t cuGraphicsUnmapResources = nullptr;
      cuGraphicsSubResourceGetMappedArray_t cuGraphicsSubResourceGetMappedArray = nullptr;
      cuMemcpy2D_t cuMemcpy2D = nullptr;
    } cuda_functions;

    HMODULE cuda_module = nullptr;
    CUresult last_cuda_result = CUDA_SUCCESS;
    CUcontext cuda_context = nullptr;
    CUgraphicsResource cuda_input_resource = nullptr;
    CUdeviceptr cuda_input_memory = 0;
    std::size_t cuda_input_pitch = 0;
  };
}  // namespace nvenc
