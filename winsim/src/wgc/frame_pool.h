/**
 * @file winsim/src/wgc/frame_pool.h
 * @brief The capture model's objects: Direct3D views, capture items, frame
 *        pools with their producer thread, frames and capture sessions.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <d3d11.h>

#include <windows.graphics.capture.h>

namespace winsim::wgc {

  namespace capture = ABI::Windows::Graphics::Capture;
  namespace direct3d = ABI::Windows::Graphics::DirectX::Direct3D11;
  using frame_arrived_handler_t = __FITypedEventHandler_2_Windows__CGraphics__CCapture__CDirect3D11CaptureFramePool_IInspectable;

  /// What a pool shares with its frames and sessions: the buffers, the
  /// frames not yet taken, the FrameArrived handlers and the producer thread.
  class pool_core_t: public std::enable_shared_from_this<pool_core_t> {
  public:
    pool_core_t(ID3D11Device *device, DXGI_FORMAT format, int buffers);
    ~pool_core_t();
    pool_core_t(const pool_core_t &) = delete;
    pool_core_t &operator=(const pool_core_t &) = delete;

    /// The output whose desktop the pool captures.
    void set_output(std::u16string device_name);

    HRESULT add_handler(frame_arrived_handler_t *handler, EventRegistrationToken *token);
    HRESULT remove_handler(EventRegistrationToken token);
    HRESULT take_frame(capture::IDirect3D11CaptureFrame **frame);

    /// Starts the producer thread (once). The thread keeps the pool's
    /// state alive until it ends.
    HRESULT start();

    /// Asks the producer to stop. As on Windows, it does not wait: a delivery
    /// already running goes on calling its handlers.
    void stop();

    /// Stops, drops the handlers and the untaken frames; later calls fail.
    void close();

    bool closed();

    /// A frame was closed: its buffer is free again.
    void give_back_buffer();

    /// Produces `count` frames on the producer thread; returns when done.
    void deliver_on_request(int count);

  private:
    struct picture_t;

    void run(std::shared_ptr<pool_core_t>);
    void run_deliveries();
    void producer_ended();
    void produce_frame(bool on_request);
    std::vector<frame_arrived_handler_t *> handler_references();
    bool add_frame(bool on_request);
    bool capture_picture(picture_t &picture, bool on_request);
    std::chrono::nanoseconds next_refresh();

    ID3D11Device *device_;
    const DXGI_FORMAT format_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int free_buffers_;
    std::deque<capture::IDirect3D11CaptureFrame *> ready_;
    std::map<std::int64_t, frame_arrived_handler_t *> handlers_;
    std::int64_t next_token_ = 1;
    /// The sender handlers see: a view of this state, alive as long as it.
    capture::IDirect3D11CaptureFramePool *sender_;
    std::u16string device_name_;
    std::thread producer_;
    bool running_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    std::uint64_t requested_ = 0;
    std::uint64_t completed_ = 0;
    bool delivered_once_ = false;
    std::uint64_t last_index_ = 0;
  };

  /// A Windows Runtime Direct3D device over `device` (referenced).
  IInspectable *make_direct3d_device(ID3D11Device *device);

  /// The Direct3D 11 device behind one of the model's Windows Runtime
  /// devices (no reference added); nullptr for anything else.
  ID3D11Device *device_of(IUnknown *direct3d_device);

  /// A capture item for the named output, of `width` x `height`.
  capture::IGraphicsCaptureItem *make_item(std::u16string device_name, std::int32_t width, std::int32_t height);

  /// A free-threaded frame pool.
  capture::IDirect3D11CaptureFramePool *make_frame_pool(ID3D11Device *device, DXGI_FORMAT format, int buffers);

}  // namespace winsim::wgc
