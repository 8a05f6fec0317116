/**
 * @file winsim/include/winsim/cuda.h
 * @brief Test control of the scripted CUDA driver "nvcuda.dll".
 *
 * `install` puts the driver in the system folder as a simulated module
 * (<winsim/modules.h>) with the fourteen entry points the direct NVENC
 * encoder uses, less those named in `missing`. Device memory is CPU memory
 * whose pitch is the row width rounded up to `pitch_alignment`; a mapped
 * graphics resource's array reads the registered texture of the Direct3D 11
 * model. Current contexts are kept per thread, as the driver keeps them.
 *
 * Failures go through `winsim::fail_next` with the entry point's name
 * ("cuInit", "cuCtxPushCurrent_v2", ...) and a CUresult as the error.
 * `winsim::reset_all` uninstalls the driver and forgets the recording.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace winsim::cuda {

  struct driver_t {
    std::set<std::string> missing;  ///< entry points the module does not export
    std::size_t pitch_alignment = 512;
  };

  void install(driver_t driver = {});

  /// Every call since the last reset, by name, in order.
  std::vector<std::string> calls();

  /// Threads on which some context is current now.
  int threads_with_current_context();

  struct allocation_t {
    std::size_t width_bytes;
    std::size_t height;
    std::size_t pitch;
  };

  /// Device memory allocated and not yet freed.
  std::vector<allocation_t> allocations();

  /// Contexts created and not destroyed; graphics resources registered and not unregistered.
  int contexts_alive();
  int resources_registered();

  /// The bytes of the allocation that holds `address`; empty when none does.
  std::vector<std::uint8_t> device_bytes(std::uint64_t address);

}  // namespace winsim::cuda
