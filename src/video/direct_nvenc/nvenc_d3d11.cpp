/**
 * @file src/video/direct_nvenc/nvenc_d3d11.cpp
 * @brief Loading the NVENC runtime and the CUDA driver, the input surfaces
 *        and their registration, and the copy through CUDA.
 */
#include "src/video/direct_nvenc/nvenc_d3d11.h"

#include "src/core/logging.h"
#include "src/video/direct_nvenc/nvenc_utils.h"

namespace nvenc {
  namespace {
    // Both library names go to LoadLibraryExA with LOAD_LIBRARY_SEARCH_SYSTEM32, so a DLL of the
    // same name beside the executable or in the working directory is not picked up.
    constexpr const char *nvenc_library = "nvEncodeAPI64.dll";
    constexpr const char *cuda_library = "nvcuda.dll";

    // Resolves one export into a typed function pointer and returns false when the module has no
    // such name, leaving the pointer null. The template deduces the target type from the variable
    // passed in, so the declaration of that variable decides the signature.
    template <class Function>
    bool look_up(HMODULE module, const char *name, Function &function) {
      // The detour through void pointer keeps compilers from warning about a cast between
      // unrelated function types.
      function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
      return function != nullptr;
    }
  }  // namespace

  // The runtime and the completion event.

  nvenc_d3d11::nvenc_d3d11(NV_ENC_DEVICE_TYPE device_type):
      nvenc_base {device_type} {
    // Without the event the session encodes synchronously; nothing to report.
    event_handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The base class only sees an opaque pointer; event_handle stays the owning handle, which
    // await_completion waits on and the destructor closes.
    completion_event = event_handle;
  }

  // Runs after the derived destructors, which have closed the session by then. That order matters
  // because closing calls into the NVENC library that is unloaded here.
  nvenc_d3d11::~nvenc_d3d11() {
    if (nvenc_module) {
      FreeLibrary(nvenc_module);
      nvenc_module = nullptr;
    }
    if (event_handle) {
      CloseHandle(event_handle);
      event_handle = nullptr;
    }
  }

  // A non-null nvenc_module means the whole load succeeded: each failure below frees the module
  // and nulls it again, so a later call starts over instead of returning true without a function
  // table.
  bool nvenc_d3d11::load_runtime() {
    if (nvenc_module) {
      return true;
    }
    nvenc_module = LoadLibraryExA(nvenc_library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!nvenc_module) {
      BOOST_LOG(debug) << "NvEnc: Couldn't load NvEnc library " << nvenc_library;
      return false;
    }
    PNVENCODEAPICREATEINSTANCE create_instance = nullptr;
    if (!look_up(nvenc_module, "NvEncodeAPICreateInstance", create_instance)) {
      BOOST_LOG(error) << "NvEnc: No NvEncodeAPICreateInstance() in " << nvenc_library;
      FreeLibrary(nvenc_module);
      nvenc_module = nullptr;
      return false;
    }
    auto function_list = std::make_shared<NV_ENCODE_API_FUNCTION_LIST>();
    // The runtime checks this version field before filling the table, so it has to be set before
    // the call.
    function_list->version = NV_ENCODE_API_FUNCTION_LIST_VER;
    // check_status returns true for a failure, so the branch is the error path and
    // last_status_text already holds the status name.
    if (check_status(create_instance(function_list.get()))) {
      BOOST_LOG(error) << "NvEnc: NvEncodeAPICreateInstance() failed: " << last_status_text;
      FreeLibrary(nvenc_module);
      nvenc_module = nullptr;
      return false;
    }
    // Published only once the table is filled, so api never points to a half-initialised list.
    api = std::move(function_list);
    return true;
  }

  // The event is created as auto-reset, so a successful wait consumes the signal and the next
  // frame starts unsignalled. A timeout gives false, and so does a null handle, because the wait
  // itself then fails.
  bool nvenc_d3d11::await_completion(std::uint32_t timeout_ms) {
    return WaitForSingleObject(event_handle, timeout_ms) == WAIT_OBJECT_0;
  }

  // Creates the texture on the first call and returns true at once while one exists, so a repeated
  // registration reuses it. On failure the pointer stays empty and the next call tries again.
  bool nvenc_d3d11::create_input_texture(ID3D11Device *d3d_device, platf::dxgi::com_ptr<ID3D11Texture2D> &texture, UINT width, UINT height, DXGI_FORMAT format) {
    if (texture) {
      return true;
    }
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    // GPU-only memory that can be bound as a render target: frames are drawn into it and the CPU
    // has no access.
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = 0;
    ID3D11Texture2D *created = nullptr;
    if (d3d_device->CreateTexture2D(&desc, nullptr, &created) != S_OK) {
      BOOST_LOG(error) << "NvEnc: couldn't create input texture";
      return false;
    }
    // CreateTexture2D hands over one reference, which the smart pointer adopts without adding
    // another.
    texture.reset(created);
    return true;
  }

  // Shared by both input paths; needs an open session and its filled session_params. With a
  // registration already present it returns true and leaves that one in place.
  bool nvenc_d3d11::register_resource(NV_ENC_INPUT_RESOURCE_TYPE type, void *resource, std::uint32_t pitch) {
    if (registered_input) {
      return true;
    }
    NV_ENC_REGISTER_RESOURCE register_params {};
    register_params.version = NV_ENC_REGISTER_RESOURCE_VER;
    register_params.resourceType = type;
    register_params.width = session_params.width;
    // This is the picture height, even for the CUDA buffer that holds three planes. At 1920x1080
    // in 4:4:4 the buffer has 3240 rows but 1080 is given here; the encoder finds the other planes
    // from the format and the pitch.
    register_params.height = session_params.height;
    register_params.pitch = pitch;
    register_params.subResourceIndex = 0;
    register_params.resourceToRegister = resource;
    register_params.bufferFormat = session_params.buffer_format;
    register_params.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (check_status(api->nvEncRegisterResource(session, &register_params))) {
      BOOST_LOG(error) << "NvEnc: NvEncRegisterResource() failed: " << last_status_text;
      return false;
    }
    registered_input = register_params.registeredResource;
    return true;
  }

  // The native texture.

  nvenc_d3d11_native::nvenc_d3d11_native(ID3D11Device *d3d11_device):
      nvenc_d3d11 {NV_ENC_DEVICE_TYPE_DIRECTX},
      d3d_device {d3d11_device} {
    // The smart pointer takes over a reference without adding one, so this call supplies the one
    // it will release; the caller keeps its own.
    d3d11_device->AddRef();
    device = d3d11_device;
  }

  nvenc_d3d11_native::~nvenc_d3d11_native() {
    // The session goes first, because it still uses the registered texture and the device. It is
    // closed here and not in the base destructor, which would run after these members are gone.
    if (session) {
      close_session();
    }
    texture.reset();
    d3d_device.reset();
  }

  // Accepts every format except 10-bit 4:4:4, the only one the CUDA class takes, so the two
  // classes never serve the same format.
  bool nvenc_d3d11_native::register_input_surface() {
    if (session_params.buffer_format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT) {
      BOOST_LOG(error) << "NvEnc: 10-bit 4:4:4 encoding is incompatible with D3D11 surface formats, use CUDA interop";
      return false;
    }
    if (!create_input_texture(d3d_device.get(), texture, session_params.width, session_params.height, buffer_format_to_dxgi(session_params.buffer_format))) {
      return false;
    }
    // Pitch 0, since a DirectX resource carries its own layout.
    return register_resource(NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX, texture.get(), 0);
  }

  // The texture through CUDA.

  nvenc_d3d11_on_cuda::nvenc_d3d11_on_cuda(ID3D11Device *d3d11_device):
      nvenc_d3d11 {NV_ENC_DEVICE_TYPE_CUDA},
      d3d_device {d3d11_device} {
    d3d11_device->AddRef();
  }

  // Tears down in dependency order: the session uses the CUDA buffer and context, the CUDA objects
  // need the function table to be released, and the CUDA registration refers to the texture.
  nvenc_d3d11_on_cuda::~nvenc_d3d11_on_cuda() {
    if (session) {
      close_session();
    }
    release_cuda_objects();
    free_cuda_module();
    texture.reset();
    d3d_device.reset();
  }

  void nvenc_d3d11_on_cuda::release_cuda_objects() {
    if (!cuda_context) {
      return;
    }
    {
      // Unregistering and freeing need the context to be current. The surrounding block ends the
      // guard, and so pops the context, before the context is destroyed below.
      context_guard_t current {*this};
      if (current) {
        if (cuda_input_resource) {
          last_cuda_result = cuda_functions.cuGraphicsUnregisterResource(cuda_input_resource);
          if (last_cuda_result != CUDA_SUCCESS) {
            BOOST_LOG(error) << "NvEnc: cuGraphicsUnregisterResource() failed: error " << last_cuda_result;
          }
          cuda_input_resource = nullptr;
        }
        if (cuda_input_memory) {
          last_cuda_result = cuda_functions.cuMemFree(cuda_input_memory);
          if (last_cuda_result != CUDA_SUCCESS) {
            BOOST_LOG(error) << "NvEnc: cuMemFree() failed: error " << last_cuda_result;
          }
          cuda_input_memory = 0;
        }
      }
    }
    last_cuda_result = cuda_functions.cuCtxDestroy(cuda_context);
    if (last_cuda_result != CUDA_SUCCESS) {
      BOOST_LOG(error) << "NvEnc: cuCtxDestroy() failed: error " << last_cuda_result;
    }
    cuda_context = nullptr;
    // device was only an alias of the context, so it must not outlive it.
    device = nullptr;
  }

  void nvenc_d3d11_on_cuda::free_cuda_module() {
    if (cuda_module) {
      FreeLibrary(cuda_module);
      cuda_module = nullptr;
    }
    // The pointers lead into the unloaded library, so they are cleared along with it.
    cuda_functions = {};
  }

  // The chain stops at the first missing export. Names ending in _v2 are the ones the CUDA headers
  // map the plain names to; the plain exports of calls such as cuMemAllocPitch keep an older ABI
  // with 32-bit sizes.
  bool nvenc_d3d11_on_cuda::load_cuda_functions() {
    auto &f = cuda_functions;
    const bool found = look_up(cuda_module, "cuInit", f.cuInit) &&
                       look_up(cuda_module, "cuD3D11GetDevice", f.cuD3D11GetDevice) &&
                       look_up(cuda_module, "cuCtxCreate_v2", f.cuCtxCreate) &&
                       look_up(cuda_module, "cuCtxDestroy_v2", f.cuCtxDestroy) &&
                       look_up(cuda_module, "cuCtxPushCurrent_v2", f.cuCtxPushCurrent) &&
                       look_up(cuda_module, "cuCtxPopCurrent_v2", f.cuCtxPopCurrent) &&
                       look_up(cuda_module, "cuMemAllocPitch_v2", f.cuMemAllocPitch) &&
                       look_up(cuda_module, "cuMemFree_v2", f.cuMemFree) &&
                       look_up(cuda_module, "cuGraphicsD3D11RegisterResource", f.cuGraphicsD3D11RegisterResource) &&
                       look_up(cuda_module, "cuGraphicsUnregisterResource", f.cuGraphicsUnregisterResource) &&
                       look_up(cuda_module, "cuGraphicsMapResources", f.cuGraphicsMapResources) &&
                       look_up(cuda_module, "cuGraphicsUnmapResources", f.cuGraphicsUnmapResources) &&
                       look_up(cuda_module, "cuGraphicsSubResourceGetMappedArray", f.cuGraphicsSubResourceGetMappedArray) &&
                       look_up(cuda_module, "cuMemcpy2D_v2", f.cuMemcpy2D);
    if (!found) {
      BOOST_LOG(error) << "NvEnc: missing CUDA functions in " << cuda_library;
      // Resetting the module to null makes the next load_runtime call load and resolve everything
      // again.
      free_cuda_module();
    }
    return found;
  }

  // Finds the adapter behind the D3D11 device and creates the CUDA context on that same GPU, which
  // sharing the texture requires. The smart pointers release the DXGI objects on every return
  // path.
  bool nvenc_d3d11_on_cuda::create_cuda_context() {
    platf::dxgi::dxgi_device_t dxgi_device;
    platf::dxgi::com_ptr<IDXGIAdapter> adapter;
    {
      IDXGIDevice *queried = nullptr;
      if (d3d_device->QueryInterface(IID_IDXGIDevice, reinterpret_cast<void **>(&queried)) == S_OK) {
        dxgi_device.reset(queried);
        IDXGIAdapter *found = nullptr;
        if (dxgi_device->GetAdapter(&found) == S_OK) {
          adapter.reset(found);
        }
      }
    }
    // Catches both a failed interface query and a failed GetAdapter call, since either leaves
    // adapter empty.
    if (!adapter) {
      BOOST_LOG(error) << "NvEnc: couldn't get DXGI adapter for CUDA interop";
      return false;
    }
    CUdevice cuda_device = 0;
    // Reads last_cuda_result for the log, so each step below stores its result there before
    // calling it.
    const auto failed = [this] {
      BOOST_LOG(error) << "NvEnc: couldn't create CUDA interop context: error " << last_cuda_result;
      return false;
    };
    if ((last_cuda_result = cuda_functions.cuInit(0)) != CUDA_SUCCESS) {
      return failed();
    }
    if ((last_cuda_result = cuda_functions.cuD3D11GetDevice(&cuda_device, adapter.get())) != CUDA_SUCCESS) {
      return failed();
    }
    // The blocking flag lets a thread that waits for the GPU sleep instead of spinning.
    if ((last_cuda_result = cuda_functions.cuCtxCreate(&cuda_context, CU_CTX_SCHED_BLOCKING_SYNC, cuda_device)) != CUDA_SUCCESS) {
      // A non-null context is taken as a live one by load_runtime and release_cuda_objects, so it
      // is reset explicitly after a failure.
      cuda_context = nullptr;
      return failed();
    }
    // Creating a context also makes it current on the calling thread. Popping it leaves it
    // detached, so that context_guard_t can push it just for the calls that need it.
    if ((last_cuda_result = cuda_functions.cuCtxPopCurrent(nullptr)) != CUDA_SUCCESS) {
      return failed();
    }
    device = cuda_context;
    return true;
  }

  // Each stage is skipped when an earlier call completed it. If the library loaded but no context
  // could be created, for example, a retry goes straight to create_cuda_context.
  bool nvenc_d3d11_on_cuda::load_runtime() {
    if (!nvenc_d3d11::load_runtime()) {
      return false;
    }
    if (cuda_context) {
      return true;
    }
    if (!cuda_module) {
      cuda_module = LoadLibraryExA(cuda_library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!cuda_module) {
        BOOST_LOG(debug) << "NvEnc: couldn't load CUDA dynamic library " << cuda_library;
        return false;
      }
      if (!load_cuda_functions()) {
        return false;
      }
    }
    return create_cuda_context();
  }

  // Makes the owner's context current for the guard's lifetime. Callers must test the guard before
  // making CUDA calls, since a failed push is only logged and remembered in pushed_.
  nvenc_d3d11_on_cuda::context_guard_t::context_guard_t(nvenc_d3d11_on_cuda &owner):
      owner_ {owner} {
    if (owner_.cuda_context) {
      owner_.last_cuda_result = owner_.cuda_functions.cuCtxPushCurrent(owner_.cuda_context);
      pushed_ = owner_.last_cuda_result == CUDA_SUCCESS;
    }
    if (!pushed_) {
      BOOST_LOG(error) << "NvEnc: cuCtxPushCurrent() failed: error " << owner_.last_cuda_result;
    }
  }

  nvenc_d3d11_on_cuda::context_guard_t::~context_guard_t() {
    // Pops only what this guard pushed; otherwise it would remove a context that belongs to
    // someone else from the thread's stack.
    if (!pushed_) {
      return;
    }
    // Overwrites last_cuda_result, so a caller that needs an earlier result has to read it before
    // the guard's scope ends.
    owner_.last_cuda_result = owner_.cuda_functions.cuCtxPopCurrent(nullptr);
    if (owner_.last_cuda_result != CUDA_SUCCESS) {
      BOOST_LOG(error) << "NvEnc: cuCtxPopCurrent() failed: error " << owner_.last_cuda_result;
    }
  }

  bool nvenc_d3d11_on_cuda::register_input_surface() {
    if (session_params.buffer_format != NV_ENC_BUFFER_FORMAT_YUV444_10BIT) {
      BOOST_LOG(error) << "NvEnc: CUDA interop is expected to be used only for 10-bit 4:4:4 encoding";
      return false;
    }
    const auto width = session_params.width;
    const auto height = session_params.height;
    // The three 4:4:4 planes are stacked in one single-channel 16-bit texture, so 1920x1080
    // becomes 1920x3240.
    if (!create_input_texture(d3d_device.get(), texture, width, height * 3, DXGI_FORMAT_R16_UINT)) {
      return false;
    }
    {
      // The context is current only for the two CUDA steps; the block ends before the buffer is
      // registered with the encoder. Each step checks its own handle, so a retry after a failed
      // allocation keeps the existing texture registration.
      context_guard_t current {*this};
      if (!current) {
        return false;
      }
      if (!cuda_input_resource) {
        last_cuda_result = cuda_functions.cuGraphicsD3D11RegisterResource(&cuda_input_resource, texture.get(), 0);
        if (last_cuda_result != CUDA_SUCCESS) {
          BOOST_LOG(error) << "NvEnc: cuGraphicsD3D11RegisterResource() failed: error " << last_cuda_result;
          cuda_input_resource = nullptr;
          return false;
        }
      }
      if (!cuda_input_memory) {
        // Two bytes per sample and three planes: 1920x1080 asks for rows of 3840 bytes and 3240 of
        // them. The driver may pad the rows and reports the real distance between them in
        // cuda_input_pitch, which is what later code must use.
        last_cuda_result = cuda_functions.cuMemAllocPitch(&cuda_input_memory, &cuda_input_pitch, static_cast<std::size_t>(width) * 2, static_cast<std::size_t>(height) * 3, 16);
        if (last_cuda_result != CUDA_SUCCESS) {
          BOOST_LOG(error) << "NvEnc: cuMemAllocPitch() failed: error " << last_cuda_result;
          cuda_input_memory = 0;
          return false;
        }
      }
    }
    // The encoder reads the linear CUDA buffer, not the texture, which is why sync_input_surface
    // has to copy each frame across. A CUDA device pointer is an integer type, hence the cast.
    return register_resource(NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR, reinterpret_cast<void *>(cuda_input_memory), static_cast<std::uint32_t>(cuda_input_pitch));
  }

  // Copies the drawn texture into the buffer registered with the encoder: map, get the array,
  // copy, unmap. Without it the encoder would read whatever the buffer held before.
  bool nvenc_d3d11_on_cuda::sync_input_surface() {
    context_guard_t current {*this};
    if (!current) {
      return false;
    }
    // Mapping also orders the work: D3D11 rendering issued before this call finishes before the
    // CUDA copy starts. The texture must not be drawn to until it is unmapped.
    last_cuda_result = cuda_functions.cuGraphicsMapResources(1, &cuda_input_resource, nullptr);
    if (last_cuda_result != CUDA_SUCCESS) {
      BOOST_LOG(error) << "NvEnc: cuGraphicsMapResources() failed: error " << last_cuda_result;
      return false;
    }
    // Kept apart from last_cuda_result, which the unmap below overwrites.
    bool copied = false;
    CUarray mapped_array = nullptr;
    // Array index 0 and mip level 0 are the only subresource, as the texture is created with one
    // of each.
    last_cuda_result = cuda_functions.cuGraphicsSubResourceGetMappedArray(&mapped_array, cuda_input_resource, 0, 0);
    if (last_cuda_result != CUDA_SUCCESS) {
      BOOST_LOG(error) << "NvEnc: cuGraphicsSubResourceGetMappedArray() failed: error " << last_cuda_result;
    } else {
      CUDA_MEMCPY2D copy {};
      copy.srcMemoryType = CU_MEMORYTYPE_ARRAY;
      copy.srcArray = mapped_array;
      copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
      copy.dstDevice = cuda_input_memory;
      copy.dstPitch = cuda_input_pitch;
      // The width counts only real sample bytes, 3840 for 1920 pixels, while dstPitch steps over
      // any padding at the end of a row.
      copy.WidthInBytes = static_cast<std::size_t>(session_params.width) * 2;
      copy.Height = static_cast<std::size_t>(session_params.height) * 3;
      last_cuda_result = cuda_functions.cuMemcpy2D(&copy);
      copied = last_cuda_result == CUDA_SUCCESS;
      if (!copied) {
        BOOST_LOG(error) << "NvEnc: cuMemcpy2D() failed: error " << last_cuda_result;
      }
    }
    // Reached after a failed lookup or copy too, because a texture left mapped could not be
    // rendered to for the next frame.
    last_cuda_result = cuda_functions.cuGraphicsUnmapResources(1, &cuda_input_resource, nullptr);
    if (last_cuda_result != CUDA_SUCCESS) {
      BOOST_LOG(error) << "NvEnc: cuGraphicsUnmapResources() failed: error " << last_cuda_result;
      return false;
    }
    return copied;
  }
}  // namespace nvenc
