/**
 * @file winsim/include/winsim/nvenc.h
 * @brief Test control of the scripted NVENC runtime "nvEncodeAPI64.dll".
 *
 * `install` puts the runtime in the system folder as a simulated module
 * (<winsim/modules.h>) whose NvEncodeAPICreateInstance fills the function
 * list. The GPU behind it offers the codecs and capability values of a
 * `gpu_t`. Every call is recorded in order; a structure whose version field
 * is not the 13.0 constant gets NV_ENC_ERR_INVALID_VERSION. An encode turns
 * the registered input surface's bytes (a texture of the Direct3D 11 model,
 * or device memory of the CUDA fake) and the frame index into a bitstream
 * (`bitstream_for`); the picture is IDR when forced or when it is the first
 * of the session. In asynchronous mode the completion event is signalled,
 * unless `signal_completion` is false.
 *
 * Failures go through `winsim::fail_next` with the function's name as
 * NVENC's list spells it after "nv" ("NvEncodeAPICreateInstance",
 * "NvEncOpenEncodeSessionEx", "NvEncEncodePicture", ...) and an NVENCSTATUS
 * as the error. `winsim::reset_all` uninstalls the runtime and forgets the
 * recording and every session, registration and buffer still open (their
 * handles then fail with NV_ENC_ERR_INVALID_PTR).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nvEncodeAPI.h>

namespace winsim::nvenc {

  struct codec_t {
    GUID guid;
    std::map<NV_ENC_CAPS, int> caps;  ///< capabilities not listed answer 0
  };

  struct gpu_t {
    std::vector<codec_t> codecs;
    bool signal_completion = true;  ///< false: the completion event is withheld
    bool with_entry_point = true;  ///< false: the module lacks NvEncodeAPICreateInstance
    std::uint64_t output_timestamp_offset = 0;  ///< added to the frame index NvEncLockBitstream reports
  };

  /// H.264, HEVC and AV1, each up to 4096x4096 with 10-bit, 4:4:4, async
  /// encoding, RFI, multiple references, CABAC, custom VBV, weighted
  /// prediction and (single-slice) intra refresh, on one engine.
  gpu_t default_gpu();

  /// Sets a capability of every codec of the GPU.
  void set_cap(gpu_t &gpu, NV_ENC_CAPS cap, int value);

  void install(gpu_t gpu = default_gpu());

  /// One call as the runtime received it; `argument` is the frame index of
  /// NvEncEncodePicture and NvEncInvalidateRefFrames, the buffer format of
  /// NvEncRegisterResource, else 0.
  struct call_t {
    std::string function;  ///< "NvEncOpenEncodeSessionEx", ...
    std::uint64_t argument = 0;
  };

  std::vector<call_t> calls();
  /// Only the function names of `calls`, in order.
  std::vector<std::string> call_names();
  void clear_calls();

  /// Copies of the last structures the runtime accepted.
  struct last_t {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open {};
    NV_ENC_INITIALIZE_PARAMS initialize {};
    NV_ENC_CONFIG config {};  ///< what `initialize.encodeConfig` pointed at
    NV_ENC_REGISTER_RESOURCE registration {};
    NV_ENC_PIC_PARAMS picture {};
    NV_ENC_LOCK_BITSTREAM lock {};
  };

  last_t last();

  /// Sessions, registrations and mappings alive now.
  struct alive_t {
    int sessions = 0;
    int registrations = 0;
    int mappings = 0;
    int bitstreams = 0;
    int async_events = 0;
  };

  alive_t alive();

  /// The bitstream the runtime writes for a surface's bytes.
  std::vector<std::uint8_t> bitstream_for(const std::uint8_t *surface, std::size_t size, std::uint64_t frame_index, bool idr);

}  // namespace winsim::nvenc
