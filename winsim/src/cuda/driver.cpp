/**
 * @file winsim/src/cuda/driver.cpp
 * @brief The scripted CUDA driver: contexts current per thread, device
 *        memory in CPU memory, and graphics resources over the Direct3D 11
 *        model's textures.
 */
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <cuda.h>
#include <cudaD3D11.h>

#include "core/failures.h"
#include "d3d11/resources.h"
#include "winsim/cuda.h"
#include "winsim/modules.h"

// Plays the CUDA driver for tests: `install` publishes the functions below as exports of
// nvcuda.dll, and the host calls them through that module. Each driver call locks the one shared
// state, records its name and takes any injected failure before it checks its arguments. A caller
// initialises, creates a context, allocates pitched memory, registers and maps a texture, fetches
// its array and copies rows from it. Contexts and resources are raw pointers tracked in sets, so
// stale handles are recognised without being dereferenced. The query functions at the end let a
// test inspect what is still alive.
struct CUctx_st {
  CUdevice device;
};

// Stands for the mapped texture as a copy source. It is embedded in its graphics resource, so a
// `CUarray` is valid only until that resource is unregistered.
struct CUarray_st {
  winsim::d3d11::texture_t *texture;
};

// Ties a registered texture to its mapping state. The texture pointer is stored without adding a
// reference, so the texture has to outlive the registration.
struct CUgraphicsResource_st {
  winsim::d3d11::texture_t *texture;
  CUarray_st array;
  bool mapped = false;
};

namespace winsim::cuda {
  namespace {
    // One device allocation. The address of the `bytes` buffer doubles as the device address, so
    // the vector must not be resized once the block is in the map.
    struct memory_t {
      allocation_t shape;
      std::vector<std::uint8_t> bytes;
    };

    struct state_t {
      // Guards the members below. It is held while `enter` takes the failure table's lock, so code
      // holding that lock must not call into this driver.
      std::mutex mutex;
      driver_t driver;
      std::vector<std::string> calls;
      std::set<CUctx_st *> contexts;
      std::set<CUgraphicsResource_st *> resources;
      // Keyed by base address; `find_memory` depends on the ordering to resolve addresses inside a
      // block.
      std::map<std::uint64_t, std::unique_ptr<memory_t>> memory;
      // Follows the per-thread stacks, which a reset cannot reach on other threads, so
      // `reset_state` leaves it alone.
      int threads_with_context = 0;
      bool initialized = false;

      ~state_t() {
        release_objects();
      }

      /** Contexts and resources a failed destroy or unregister left with the driver. */
      void release_objects() {
        for (auto *context : contexts) {
          delete context;
        }
        // Emptied after the deletes, so that the destructor does not delete the same objects again
        // after a reset.
        contexts.clear();
        for (auto *resource : resources) {
          delete resource;
        }
        resources.clear();
      }
    };

    void reset_state();

    state_t &state() {
      static state_t current;
      static std::once_flag registered;
      // Registers the reset on first use; later calls skip the failure table and its lock.
      std::call_once(registered, [] {
        core::register_reset(&reset_state);
      });
      return current;
    }

    void reset_state() {
      // Done before the lock is taken, so the module table is never entered with the driver's
      // mutex held. `install` keeps to the same rule.
      modules::remove("nvcuda.dll");
      auto &current = state();
      std::lock_guard lock {current.mutex};
      current.driver = {};
      current.calls.clear();
      current.release_objects();
      current.initialized = false;
    }

    // The context stack of this thread, its last element being current. Destroying a context does
    // not remove it from here, so an entry may point to a deleted object and must be checked
    // against `contexts` before use.
    thread_local std::vector<CUcontext> current_contexts;

    // Start of each driver call, with the mutex held. The name is recorded before the failure is
    // taken, so failed calls show up in `calls` too. Injected errors are matched by the exported
    // name, including a suffix such as _v2. No pending failure gives 0, which is CUDA_SUCCESS, and
    // the caller's `if` falls through.
    CUresult enter(state_t &current, const char *function) {
      current.calls.emplace_back(function);
      return static_cast<CUresult>(core::take_failure(function));
    }

    // The stack of this thread changed from empty or to empty.
    void count_thread(state_t &current, bool had_context) {
      // Must run after the stack has changed, with `had_context` read before. Pushing a second
      // context finds both true and leaves the count as it was.
      const bool has_context = !current_contexts.empty();
      if (has_context && !had_context) {
        ++current.threads_with_context;
      } else if (!has_context && had_context) {
        --current.threads_with_context;
      }
    }

    memory_t *find_memory(state_t &current, std::uint64_t address) {
      // Finds the first block that starts above the address, then steps back one. With blocks at
      // 1000 (512 bytes) and 2000, address 1100 steps back to 1000 and lies below 1512, so it
      // matches; 1600 belongs to no block.
      auto found = current.memory.upper_bound(address);
      // Either there are no blocks or the address lies below the first one; stepping back would
      // leave the map.
      if (found == current.memory.begin()) {
        return nullptr;
      }
      --found;
      auto &memory = *found->second;
      return address < found->first + memory.bytes.size() ? &memory : nullptr;
    }

    CUresult CUDAAPI init(unsigned int flags) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuInit")) {
        return result;
      }
      if (flags != 0) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      // Reached only on success, so after a failed first cuInit the device lookup and context
      // creation still report CUDA_ERROR_NOT_INITIALIZED.
      current.initialized = true;
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI d3d11_get_device(CUdevice *device, IDXGIAdapter *adapter) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuD3D11GetDevice")) {
        return result;
      }
      if (!current.initialized) {
        return CUDA_ERROR_NOT_INITIALIZED;
      }
      // The adapter is only tested for null; any other one is answered with device 0.
      if (!device || !adapter) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      *device = 0;
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI context_create(CUcontext *context, unsigned int, CUdevice device) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuCtxCreate_v2")) {
        return result;
      }
      if (!current.initialized) {
        return CUDA_ERROR_NOT_INITIALIZED;
      }
      if (!context) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      auto *created = new CUctx_st {device};
      current.contexts.insert(created);
      const bool had_context = !current_contexts.empty();
      // A new context becomes current on the calling thread at once, without a separate push.
      current_contexts.push_back(created);
      count_thread(current, had_context);
      *context = created;
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI context_destroy(CUcontext context) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuCtxDestroy_v2")) {
        return result;
      }
      // Erasing doubles as the validity test, so a null or already destroyed context is refused
      // before the delete. Stacks that still hold the pointer are left as they are, and their
      // threads stay counted until they pop it.
      if (!current.contexts.erase(context)) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      delete context;
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI context_push(CUcontext context) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuCtxPushCurrent_v2")) {
        return result;
      }
      // Only live contexts can be pushed, but the same one may be current on several threads or
      // sit in one stack twice.
      if (!current.contexts.contains(context)) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      const bool had_context = !current_contexts.empty();
      current_contexts.push_back(context);
      count_thread(current, had_context);
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI context_pop(CUcontext *context) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuCtxPopCurrent_v2")) {
        return result;
      }
      if (current_contexts.empty()) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      // The caller may pass null when it does not want the popped context back.
      if (context) {
        *context = current_contexts.back();
      }
      current_contexts.pop_back();
      // The empty stack was refused above, so this thread did have a context before the pop.
      count_thread(current, true);
      return CUDA_SUCCESS;
    }

    // Call with the mutex held, as it reads `contexts`. Only the top of the stack counts: if that
    // context has been destroyed the answer is false, even with a live one beneath it.
    bool has_current_context() {
      return !current_contexts.empty() && state().contexts.contains(current_contexts.back());
    }

    CUresult CUDAAPI mem_alloc_pitch(CUdeviceptr *address, size_t *pitch, size_t width_bytes, size_t height, unsigned int element_size) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuMemAllocPitch_v2")) {
        return result;
      }
      if (!has_current_context()) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      if (!address || !pitch || width_bytes == 0 || height == 0 || (element_size != 4 && element_size != 8 && element_size != 16)) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      const auto alignment = current.driver.pitch_alignment;
      // Rounds the row width up to the alignment, which must not be zero: with an alignment of
      // 256, a width of 1000 gives 1255 / 256 = 4, so a pitch of 1024.
      const auto row_pitch = (width_bytes + alignment - 1) / alignment * alignment;
      auto memory = std::make_unique<memory_t>(memory_t {{width_bytes, height, row_pitch}, std::vector<std::uint8_t>(row_pitch * height)});
      // Read before the pointer is moved into the map; the move leaves the buffer where it is, so
      // the address stays right.
      const auto base = reinterpret_cast<std::uint64_t>(memory->bytes.data());
      current.memory[base] = std::move(memory);
      *address = base;
      *pitch = row_pitch;
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI mem_free(CUdeviceptr address) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuMemFree_v2")) {
        return result;
      }
      if (!has_current_context()) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      // Only the base address frees a block. An address inside one, which `memcpy_2d` would
      // accept, is an invalid value here.
      return current.memory.erase(address) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    }

    CUresult CUDAAPI graphics_register(CUgraphicsResource *resource, ID3D11Resource *d3d_resource, unsigned int flags) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuGraphicsD3D11RegisterResource")) {
        return result;
      }
      if (!has_current_context()) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      // Yields null both for a null resource and for one that is not a texture of the Direct3D 11
      // model, so one check refuses both.
      auto *texture = dynamic_cast<d3d11::texture_t *>(d3d_resource);
      if (!resource || !texture || flags != 0) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      auto *registered = new CUgraphicsResource_st {texture, {texture}};
      current.resources.insert(registered);
      *resource = registered;
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI graphics_unregister(CUgraphicsResource resource) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuGraphicsUnregisterResource")) {
        return result;
      }
      // The mapping state is not consulted: a resource that is still mapped can be unregistered,
      // which also ends the array obtained from it.
      if (!current.resources.erase(resource)) {
        return CUDA_ERROR_INVALID_HANDLE;
      }
      delete resource;
      return CUDA_SUCCESS;
    }

    // Shared by map and unmap, which differ in the recorded name, the target state and the error
    // code. An injected map failure changes nothing.
    CUresult set_mapped(const char *function, unsigned int count, CUgraphicsResource *resources, bool mapped) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, function)) {
        // A failed unmap still releases the resources, so that the next frame can map them.
        for (unsigned int index = 0; !mapped && index < count; ++index) {
          // Handles the driver does not know are skipped here, since they must not be
          // dereferenced.
          if (current.resources.contains(resources[index])) {
            resources[index]->mapped = false;
          }
        }
        return result;
      }
      if (!has_current_context()) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      // Checks the whole list before changing anything, so one unknown resource, or one already in
      // the wanted state, leaves the others untouched. An empty list succeeds.
      for (unsigned int index = 0; index < count; ++index) {
        if (!current.resources.contains(resources[index]) || resources[index]->mapped == mapped) {
          return mapped ? CUDA_ERROR_MAP_FAILED : CUDA_ERROR_UNMAP_FAILED;
        }
      }
      for (unsigned int index = 0; index < count; ++index) {
        resources[index]->mapped = mapped;
      }
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI graphics_map(unsigned int count, CUgraphicsResource *resources, CUstream) {
      return set_mapped("cuGraphicsMapResources", count, resources, true);
    }

    CUresult CUDAAPI graphics_unmap(unsigned int count, CUgraphicsResource *resources, CUstream) {
      return set_mapped("cuGraphicsUnmapResources", count, resources, false);
    }

    CUresult CUDAAPI mapped_array(CUarray *array, CUgraphicsResource resource, unsigned int array_index, unsigned int mip_level) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuGraphicsSubResourceGetMappedArray")) {
        return result;
      }
      // A texture offers only its first array slice and mip level. Unlike the allocation and copy
      // calls, this one does not ask for a current context.
      if (!array || !current.resources.contains(resource) || array_index != 0 || mip_level != 0) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      if (!resource->mapped) {
        return CUDA_ERROR_UNMAP_FAILED;
      }
      *array = &resource->array;
      return CUDA_SUCCESS;
    }

    CUresult CUDAAPI memcpy_2d(const CUDA_MEMCPY2D *copy) {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      if (auto result = enter(current, "cuMemcpy2D_v2")) {
        return result;
      }
      if (!has_current_context()) {
        return CUDA_ERROR_INVALID_CONTEXT;
      }
      if (!copy || copy->srcMemoryType != CU_MEMORYTYPE_ARRAY || copy->dstMemoryType != CU_MEMORYTYPE_DEVICE || !copy->srcArray) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      auto *texture = copy->srcArray->texture;
      // The destination may lie inside a block, not just at its base.
      auto *target = find_memory(current, copy->dstDevice);
      const auto source_pitch = texture->row_pitch();
      // A row must fit both the source and the destination pitch, or copying it would run into the
      // next row.
      if (!target || copy->WidthInBytes > source_pitch || copy->Height > texture->desc().Height || copy->WidthInBytes > copy->dstPitch) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      const auto offset = copy->dstDevice - reinterpret_cast<std::uint64_t>(target->bytes.data());
      // The last row needs only its width, not a full pitch. Four rows of 1000 bytes at pitch 1024
      // end at 3 * 1024 + 1000 = 4072, which fits a 4096-byte block; starting at offset 1024 they
      // would end at 5096 and be refused.
      if (offset + copy->dstPitch * (copy->Height - 1) + copy->WidthInBytes > target->bytes.size()) {
        return CUDA_ERROR_INVALID_VALUE;
      }
      for (std::size_t row = 0; row < copy->Height; ++row) {
        // Each side advances by its own pitch, which is why rows are copied one by one;
        // destination bytes past the width keep their contents.
        std::memcpy(target->bytes.data() + offset + row * copy->dstPitch, texture->bytes().data() + row * source_pitch, copy->WidthInBytes);
      }
      return CUDA_SUCCESS;
    }
  }  // namespace

  void install(driver_t driver) {
    auto &current = state();
    {
      std::lock_guard lock {current.mutex};
      // Kept for later calls, as `mem_alloc_pitch` reads the pitch alignment from it. Recorded
      // calls and live objects of an earlier install are not cleared here.
      current.driver = driver;
    }
    const std::vector<modules::export_t> all {
      {"cuInit", &init},
      {"cuD3D11GetDevice", &d3d11_get_device},
      {"cuCtxCreate_v2", &context_create},
      {"cuCtxDestroy_v2", &context_destroy},
      {"cuCtxPushCurrent_v2", &context_push},
      {"cuCtxPopCurrent_v2", &context_pop},
      {"cuMemAllocPitch_v2", &mem_alloc_pitch},
      {"cuMemFree_v2", &mem_free},
      {"cuGraphicsD3D11RegisterResource", &graphics_register},
      {"cuGraphicsUnregisterResource", &graphics_unregister},
      {"cuGraphicsMapResources", &graphics_map},
      {"cuGraphicsUnmapResources", &graphics_unmap},
      {"cuGraphicsSubResourceGetMappedArray", &mapped_array},
      {"cuMemcpy2D_v2", &memcpy_2d},
    };
    modules::module_t module {"nvcuda.dll", {}};
    for (const auto &entry : all) {
      // Exports the test names as missing are left out of the module, so a driver lacking some
      // functions can be imitated.
      if (!driver.missing.contains(entry.name)) {
        module.exports.push_back(entry);
      }
    }
    modules::install(std::move(module));
  }

  std::vector<std::string> calls() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    return current.calls;
  }

  int threads_with_current_context() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    return current.threads_with_context;
  }

  std::vector<allocation_t> allocations() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    std::vector<allocation_t> shapes;
    // The map sets the order: ascending address, not order of allocation.
    for (const auto &[address, memory] : current.memory) {
      shapes.push_back(memory->shape);
    }
    return shapes;
  }

  int contexts_alive() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    // Counts contexts not yet destroyed, whether or not a thread has them current.
    return static_cast<int>(current.contexts.size());
  }

  int resources_registered() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    return static_cast<int>(current.resources.size());
  }

  std::vector<std::uint8_t> device_bytes(std::uint64_t address) {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    auto *memory = find_memory(current, address);
    // Copies the whole block, row padding included, even when the address points into its middle;
    // an unknown address gives an empty vector.
    return memory ? memory->bytes : std::vector<std::uint8_t> {};
  }
}  // namespace winsim::cuda
