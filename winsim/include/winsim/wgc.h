/**
 * @file winsim/include/winsim/wgc.h
 * @brief Test control of the substitute's Windows.Graphics.Capture: capture
 *        items for monitors, free-threaded Direct3D 11 frame pools that
 *        deliver the desktop of <winsim/display.h>, capture sessions, and
 *        the Windows Runtime pieces they need (activation factories,
 *        strings, ApiInformation, the Direct3D interop).
 *
 * A pool's producer thread starts with the first StartCapture of one of its
 * sessions. On the real clock it delivers the output's picture at every
 * refresh of the output (the scene's rate), converted to the pool's format
 * (B8G8R8A8, or R16G16B16A16_FLOAT holding the picture's sRGB colours as
 * linear light), and calls the FrameArrived handlers on that thread. A frame
 * takes one of the pool's buffers until it is closed; while all are taken,
 * refreshes are skipped. On virtual time (<winsim/clock.h>) a pool delivers
 * only what `deliver_frames` asks for. Frame times are in 100-ns ticks, the
 * performance counter's unit.
 *
 * Failures go through `winsim::fail_next` with these names (the HRESULT
 * given stands for the Windows Runtime error): "RoGetActivationFactory(" +
 * class name + ")", "CreateDirect3D11DeviceFromDXGIDevice",
 * "CreateForMonitor", "CreateFreeThreaded", "CreateCaptureSession",
 * "add_FrameArrived", "put_IsBorderRequired", "put_MinUpdateInterval",
 * "put_IsCursorCaptureEnabled", "StartCapture", "TryGetNextFrame" (on the
 * producer thread), "IsSupported", "IsPropertyPresent", "GetInterface"
 * (IDirect3DDxgiInterfaceAccess).
 *
 * `winsim::reset_all` restores the settings and forgets the recordings
 * (counts of objects still open stay).
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace winsim::wgc {

  /// What the running version of Windows offers.
  struct settings_t {
    bool supported = true;  ///< GraphicsCaptureSession::IsSupported
    bool border_property = true;  ///< IsBorderRequired exists (IGraphicsCaptureSession3)
    bool min_update_interval_property = true;  ///< MinUpdateInterval exists (IGraphicsCaptureSession5)
    /// TryGetNextFrame pauses this long (real time) after taking a frame, as
    /// a system thread preempted there would, so a handler still runs when
    /// its owner goes away.
    std::chrono::microseconds frame_fetch_delay {0};
  };

  void set_settings(const settings_t &settings);

  /// Makes every started pool deliver `count` frames now (on virtual time,
  /// the output's picture at the clock's present time) and returns once
  /// their handlers have returned. Frames that find no free buffer are
  /// skipped and counted as such.
  void deliver_frames(int count = 1);

  /// Waits up to `limit` until no pool's producer thread runs (a stopped
  /// producer ends after the delivery it is making); false when one still does.
  bool wait_for_producers(std::chrono::milliseconds limit);

  /// What capture did, as recorded.
  struct recorded_t {
    std::vector<std::uint32_t> pool_formats;  ///< DirectXPixelFormat of each pool created
    std::vector<int> pool_buffers;  ///< buffer count of each pool created
    std::optional<bool> border_required;  ///< the last value put
    std::optional<std::int64_t> min_update_interval;  ///< the last value put, in 100-ns ticks
    std::optional<bool> cursor_capture_enabled;  ///< the last value put
    int cursor_capture_changes = 0;  ///< put_IsCursorCaptureEnabled calls
    int captures_started = 0;  ///< StartCapture successes
    int frames_delivered = 0;  ///< frames handed to FrameArrived handlers
    int frames_skipped = 0;  ///< refreshes that found no free buffer
    int frames_taken = 0;  ///< TryGetNextFrame calls that gave a frame
    int frames_closed = 0;  ///< frames closed (buffers given back)
    int handlers_registered = 0;  ///< FrameArrived handlers registered and not removed
    int pools_open = 0;  ///< frame pools alive
    int pools_running = 0;  ///< producer threads running
  };

  recorded_t recorded();

}  // namespace winsim::wgc
