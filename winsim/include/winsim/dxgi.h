/**
 * @file winsim/include/winsim/dxgi.h
 * @brief Test control of the substitute's DXGI, Direct3D 11 and desktop
 *        duplication, and of the system pieces display capture touches
 *        (the gdi32 display thunks, the AMF runtime, DPI awareness, token
 *        privileges, execution state and hooks), which are recorded here.
 *
 * Adapters, outputs, modes and what the desktop shows are set through
 * <winsim/display.h>. Desktop duplication presents on the substitute's
 * clock (<winsim/clock.h>): an output presents a frame at every refresh,
 * refresh k at k / rate seconds after the output's first presentation, and
 * AcquireNextFrame waits for the next one (on virtual time it jumps to it).
 *
 * Failures go through `winsim::fail_next` with these names:
 * "CreateDXGIFactory1", "D3D11CreateDevice", "CreateTexture2D",
 * "CreateBuffer", "Map", "DuplicateOutput", "DuplicateOutput1",
 * "AcquireNextFrame", "ReleaseFrame", "GetFramePointerShape",
 * "SetGPUThreadPriority", "SetMaximumFrameLatency", "OpenInputDesktop",
 * "SetThreadDesktop", "CreateWaitableTimerExA", "AdjustTokenPrivileges",
 * "GetAdapter" (IDXGIDevice::GetAdapter).
 * An injected AcquireNextFrame result (DXGI_ERROR_WAIT_TIMEOUT,
 * DXGI_ERROR_ACCESS_LOST, WAIT_ABANDONED, ...) is returned at once,
 * without waiting and without a frame.
 *
 * `winsim::reset_all` forgets every recording and setting here.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unknwn.h>

namespace winsim::dxgi {

  /// A pointer shape as GetFramePointerShape reports it.
  struct pointer_shape_t {
    std::uint32_t type = 2;  ///< 1 monochrome, 2 colour, 4 masked colour
    std::uint32_t width = 0;
    std::uint32_t height = 0;  ///< for monochrome: twice the visible rows (AND then XOR mask)
    std::uint32_t pitch = 0;  ///< bytes per row
    std::vector<std::uint8_t> bytes;
  };

  /// The default pointer: a 16x24 colour arrow, white with a black rim.
  pointer_shape_t default_pointer_shape();

  /// Sets the pointer shape of the named output; duplications report it
  /// with their next frame.
  void set_pointer_shape(const std::u16string &device_name, pointer_shape_t shape);

  /// Staging textures get rows this many bytes longer than width x pixel
  /// size (Map reports the longer RowPitch), as drivers may align them.
  void set_staging_row_padding(std::uint32_t bytes);

  /// Scripted answers of the gdi32 display thunks.
  struct kernel_thunks_t {
    std::uint32_t wddm_2_7_caps = 0;  ///< the capability word D3DKMTQueryAdapterInfo(70) returns; bit 1: HAGS on
    std::int32_t open_status = 0;  ///< NTSTATUS of D3DKMTOpenAdapterFromLuid
    std::int32_t query_status = 0;
    std::int32_t close_status = 0;
    std::int32_t set_priority_status = 0;
    bool with_priority_export = true;  ///< "D3DKMTSetProcessSchedulingPriorityClass" is exported
    bool with_adapter_exports = true;  ///< the open, query and close thunks are exported
  };

  /// Installs "gdi32.dll" as a loaded (resident) module with the thunks.
  void install_kernel_thunks(const kernel_thunks_t &thunks);

  /// Installs "amfrt64.dll" whose AMFQueryVersion reports `version` (major
  /// in bits 48-63, minor 32-47, release 16-31, build 0-15) and returns
  /// `status`; without the export when `with_export` is false.
  void install_amf_runtime(std::uint64_t version, std::int32_t status = 0, bool with_export = true);

  /// Installs "user32.dll" with SetProcessDpiAwarenessContext.
  void install_dpi_awareness();

  /// One MinHook call as the substitute received it.
  struct hook_call_t {
    std::string function;  ///< "MH_Initialize", "MH_CreateHookApi" or "MH_EnableHook"
    std::u16string module;  ///< for MH_CreateHookApi
    std::string procedure;  ///< for MH_CreateHookApi
    void *detour = nullptr;
  };

  /// A texture as CreateTexture2D was asked for it.
  struct texture_record_t {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;  ///< DXGI_FORMAT
    std::uint32_t usage = 0;  ///< D3D11_USAGE
    std::uint32_t bind_flags = 0;
    std::uint32_t cpu_access_flags = 0;
    std::uint32_t misc_flags = 0;
  };

  /// What display capture did to the system, as recorded.
  struct recorded_t {
    std::optional<int> scheduling_priority_class;  ///< D3DKMTSetProcessSchedulingPriorityClass
    std::vector<std::string> enabled_privileges;  ///< AdjustTokenPrivileges
    std::vector<std::uint32_t> execution_states;  ///< SetThreadExecutionState, in order
    std::optional<std::intptr_t> dpi_awareness_context;  ///< SetProcessDpiAwarenessContext
    std::vector<hook_call_t> hook_calls;
    std::optional<int> gpu_thread_priority;  ///< IDXGIDevice::SetGPUThreadPriority, last value
    std::optional<unsigned> maximum_frame_latency;  ///< IDXGIDevice1::SetMaximumFrameLatency, last value
    int adapters_open = 0;  ///< D3DKMT adapters opened and not closed
    int frames_acquired = 0;  ///< AcquireNextFrame successes
    int frames_released = 0;  ///< ReleaseFrame successes
    int duplications_open = 0;  ///< IDXGIOutputDuplication objects alive
    std::vector<texture_record_t> textures_created;  ///< successful CreateTexture2D calls, in order
  };

  recorded_t recorded();

  /// Every byte a texture of the substitute holds (all rows of all planes);
  /// empty for anything else.
  std::vector<std::uint8_t> texture_bytes(IUnknown *texture);

  /// The references a COM object of the substitute holds now.
  unsigned long reference_count(IUnknown *object);

}  // namespace winsim::dxgi
