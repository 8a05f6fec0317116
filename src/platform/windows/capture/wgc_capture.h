/**
 * @file src/platform/windows/capture/wgc_capture.h
 * @brief Windows.Graphics.Capture: a capture session of one display output
 *        that keeps only the newest frame, and the system-memory display
 *        built on it.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <windows.h>

#include <eventtoken.h>
#include <windows.graphics.capture.h>

#include "src/platform/windows/capture/display.h"

namespace platf::dxgi {
  namespace wgc = ABI::Windows::Graphics::Capture;

  using winrt_device_t = com_ptr<ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice>;
  using capture_item_t = com_ptr<wgc::IGraphicsCaptureItem>;
  using frame_pool_t = com_ptr<wgc::IDirect3D11CaptureFramePool>;
  using capture_session_t = com_ptr<wgc::IGraphicsCaptureSession>;
  using capture_frame_t = com_ptr<wgc::IDirect3D11CaptureFrame>;

  class frame_arrived_handler_t;

  /**
   * @brief Captures one display output through Windows.Graphics.Capture
   *        into a free-threaded pool of two buffers, keeping only the newest
   *        frame for the capture thread.
   *
   * `on_frame_arrived` runs on the pool's threads; everything else on the
   * owning display's capture thread. Destruction revokes the frame handler
   * and waits for a handler still running before anything is released.
   */
  class wgc_capture_t {
  public:
    wgc_capture_t();
    ~wgc_capture_t();
    wgc_capture_t(const wgc_capture_t &) = delete;
    wgc_capture_t &operator=(const wgc_capture_t &) = delete;

    /**
     * Starts capturing the display's output on its device and sets the
     * display's `capture_format` (16-bit float for a dynamic-range stream).
     * @return 0, or -1 after an error line.
     */
    int init(display_base_t *display, const ::video::config_t &config);

    /**
     * Takes the newest frame, waiting up to `timeout` for one; the frame
     * given before is closed first. On ok `texture` holds a reference to the
     * frame's texture and `frame_time` its time in 100-ns ticks; the frame
     * stays held until `release_frame` or the next call.
     */
    capture_result_e next_frame(std::chrono::milliseconds timeout, ID3D11Texture2D **texture, std::uint64_t &frame_time);

    /**
     * A snapshot's frame: has the system draw the pointer or not as asked
     * (a refusal leaves it as it was), takes the newest frame into `frame`
     * and gives its capture time on the host clock.
     */
    capture_result_e snapshot_frame(std::chrono::milliseconds timeout, bool cursor_visible, texture2d_t &frame, std::optional<std::chrono::steady_clock::time_point> &capture_time);

    /** Closes the held frame, giving its buffer back; always ok. */
    capture_result_e release_frame();

    /** Has the system draw the pointer into frames or not; 0, or -1 when refused. */
    int set_cursor_visible(bool visible);

    /** The pool's FrameArrived handler: keeps the newest frame, closing an untaken older one. */
    void on_frame_arrived(wgc::IDirect3D11CaptureFramePool *sender, IInspectable *args);

    winrt_device_t winrt_device;
    capture_item_t capture_item;
    frame_pool_t frame_pool;
    capture_session_t capture_session;
    capture_frame_t latest_frame;
    capture_frame_t held_frame;
    SRWLOCK frame_lock;
    CONDITION_VARIABLE frame_arrived;

  private:
    int acquire_device(display_base_t *display);
    int acquire_display(display_base_t *display);
    int create_session(display_base_t *display);
    void disable_border();
    void set_min_update_interval();
    void revoke_frame_handler();

    /** The registered handler (one reference) and its registration. */
    frame_arrived_handler_t *frame_handler = nullptr;
    EventRegistrationToken frame_arrived_token {};
  };

  /** System-memory capture through Windows.Graphics.Capture, the pointer drawn by the system. */
  class display_wgc_ram_t: public display_ram_t {
  public:
    /** The DXGI display set-up, then the capture session; 0, or -1 after an error line. */
    int init(const ::video::config_t &config, const std::string &display_name);
    capture_result_e snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) override;
    capture_result_e release_snapshot() override;

    wgc_capture_t wgc_session;
  };
}  // namespace platf::dxgi
