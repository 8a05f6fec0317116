/**
 * @file src/platform/windows/capture/wgc_capture.cpp
 * @brief The Windows.Graphics.Capture session: set-up, the newest-frame
 *        hand-over between the pool's threads and the capture thread, the
 *        pointer switch, and a teardown that no late handler outlives.
 */
#include "src/platform/windows/capture/wgc_capture.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <roapi.h>
#include <winstring.h>

#include <windows.foundation.metadata.h>
#include <windows.graphics.capture.interop.h>
#include <windows.graphics.directx.direct3d11.interop.h>

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/file/wide.h"

namespace platf::dxgi {
  namespace {
    namespace direct3d = ABI::Windows::Graphics::DirectX::Direct3D11;
    namespace interop = ::Windows::Graphics::DirectX::Direct3D11;
    using ABI::Windows::Foundation::IClosable;
    using ABI::Windows::Foundation::TimeSpan;
    using frame_arrived_delegate_t = __FITypedEventHandler_2_Windows__CGraphics__CCapture__CDirect3D11CaptureFramePool_IInspectable;

    // Shared opening of the set-up errors; each use adds its own ending, either '!' or the failed
    // step with its status code.
    constexpr const char *not_supported = "Screen capture is not supported on this device for this release of Windows";
    constexpr INT32 pool_buffers = 2;
    /** The shortest time between frames, in 100-ns ticks: 4 ms, up to 250 frames per second. */
    constexpr INT64 min_update_interval_ticks = 40000;

    /** IAgileObject: the handler may be called on any thread without marshalling. */
    constexpr IID agile_object_iid {0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

    /** A Windows Runtime string made from a literal; empty when it could not be made. */
    class runtime_string_t {
    public:
      // The length leaves out the terminating zero, as WindowsCreateString expects:
      // "IsBorderRequired" is passed as 16. On failure the handle is null, which Windows Runtime
      // calls read as the empty string.
      explicit runtime_string_t(const WCHAR *text) {
        auto length = static_cast<UINT32>(std::char_traits<WCHAR>::length(text));
        if (FAILED(WindowsCreateString(text, length, &string_))) {
          string_ = nullptr;
        }
      }

      // Deleting a null handle does nothing, so a string that could not be made needs no check
      // here.
      ~runtime_string_t() {
        WindowsDeleteString(string_);
      }

      // A copy would hold the same handle, and both destructors would delete it.
      runtime_string_t(const runtime_string_t &) = delete;
      runtime_string_t &operator=(const runtime_string_t &) = delete;

      HSTRING get() const {
        return string_;
      }

    private:
      HSTRING string_ = nullptr;
    };

    /** The activation factory of the named runtime class as `Interface`. */
    template <class Interface>
    HRESULT activation_factory(const WCHAR *class_name, REFIID iid, com_ptr<Interface> &factory) {
      // The name lives until the function returns, so its handle stays valid during the factory
      // call. `factory` takes over the returned reference on success and is left as it was on
      // failure.
      runtime_string_t name {class_name};
      Interface *factory_p = nullptr;
      auto status = RoGetActivationFactory(name.get(), iid, reinterpret_cast<void **>(&factory_p));
      if (SUCCEEDED(status)) {
        factory.reset(factory_p);
      }
      return status;
    }

    // Asks `object`, which must not be null, for another of its interfaces. QueryInterface hands
    // back a counted reference that `result` takes over; on failure `result` keeps what it had.
    template <class Interface>
    HRESULT query(IUnknown *object, REFIID iid, com_ptr<Interface> &result) {
      Interface *result_p = nullptr;
      auto status = object->QueryInterface(iid, reinterpret_cast<void **>(&result_p));
      if (SUCCEEDED(status)) {
        result.reset(result_p);
      }
      return status;
    }

    /** Closes a frame, pool or session; a failure is left to the caller's next step. */
    HRESULT close(IUnknown *object) {
      // Dropping a reference is not enough to give up a frame's buffer or end a session while
      // somebody else still holds one; Close does so at once. The temporary interface reference is
      // released on return.
      com_ptr<IClosable> closable;
      auto status = query(object, IID___x_ABI_CWindows_CFoundation_CIClosable, closable);
      return SUCCEEDED(status) ? closable->Close() : status;
    }

    /** The capture item factory, made once for the process. */
    HRESULT item_interop(IGraphicsCaptureItemInterop *&interop_factory) {
      // The mutex makes the test and the creation one step, so two displays starting together
      // cannot both fill the cache. A failed attempt stores nothing, and the next call tries
      // again.
      static std::mutex factory_mutex;
      static com_ptr<IGraphicsCaptureItemInterop> cached;
      std::lock_guard lock {factory_mutex};
      if (!cached) {
        auto status = activation_factory(LV_WIDE("Windows.Graphics.Capture.GraphicsCaptureItem"), IID_IGraphicsCaptureItemInterop, cached);
        if (FAILED(status)) {
          return status;
        }
      }
      // The pointer is borrowed: the static keeps the reference, so callers must not release it.
      interop_factory = cached.get();
      return S_OK;
    }

    /** Whether the running Windows has the named property of GraphicsCaptureSession. */
    HRESULT session_property_present(const WCHAR *property, bool &present) {
      // A failed query and a missing property are told apart: the status carries the first,
      // `present` the second. The early return leaves `present` untouched, so callers set it to
      // false beforehand.
      com_ptr<ABI::Windows::Foundation::Metadata::IApiInformationStatics> api_information;
      auto status = activation_factory(LV_WIDE("Windows.Foundation.Metadata.ApiInformation"), IID___x_ABI_CWindows_CFoundation_CMetadata_CIApiInformationStatics, api_information);
      if (FAILED(status)) {
        return status;
      }
      runtime_string_t type_name {LV_WIDE("Windows.Graphics.Capture.GraphicsCaptureSession")};
      runtime_string_t property_name {property};
      boolean result = false;
      status = api_information->IsPropertyPresent(type_name.get(), property_name.get(), &result);
      present = SUCCEEDED(status) && result;
      return status;
    }
  }  // namespace

  /**
   * The FrameArrived delegate. It forwards to its capture until detached;
   * detaching waits for a call still running, so none reaches a capture
   * that is going away.
   */
  class frame_arrived_handler_t: public frame_arrived_delegate_t {
  public:
    // The new object already counts one reference, which belongs to whoever created it.
    explicit frame_arrived_handler_t(wgc_capture_t *capture):
        capture_ {capture} {
    }

    virtual ~frame_arrived_handler_t() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
      if (!object) {
        return E_POINTER;
      }
      // The agile interface adds no methods of its own, so one pointer answers for all three
      // identifiers.
      if (iid == IID_IUnknown || iid == IID___FITypedEventHandler_2_Windows__CGraphics__CCapture__CDirect3D11CaptureFramePool_IInspectable || iid == agile_object_iid) {
        AddRef();
        *object = static_cast<frame_arrived_delegate_t *>(this);
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
      return ++references_;
    }

    ULONG STDMETHODCALLTYPE Release() override {
      // The count is kept in a local because the object, and `references_` with it, may be gone by
      // the time the value is returned.
      auto left = --references_;
      if (left == 0) {
        delete this;
      }
      return left;
    }

    // The shared lock is held for the whole forwarded call, so several calls may run side by side
    // while `detach` has to wait for them. After detaching, a late call finds a null capture and
    // does nothing but report success.
    HRESULT STDMETHODCALLTYPE Invoke(wgc::IDirect3D11CaptureFramePool *sender, IInspectable *args) override {
      std::shared_lock lock {capture_mutex_};
      if (capture_) {
        capture_->on_frame_arrived(sender, args);
      }
      return S_OK;
    }

    /** Stops forwarding; returns once no call is running. */
    void detach() {
      // Exclusive ownership is granted only when every shared holder has left `Invoke`. It must
      // not be requested from inside a forwarded call: that thread would wait for its own shared
      // lock.
      std::unique_lock lock {capture_mutex_};
      capture_ = nullptr;
    }

  private:
    std::atomic<ULONG> references_ {1};
    std::shared_mutex capture_mutex_;
    // Not owned; read under the shared lock and cleared under the exclusive one.
    wgc_capture_t *capture_;
  };

  // Both primitives must be ready before `create_session` registers the handler, since
  // `on_frame_arrived` uses them from another thread.
  wgc_capture_t::wgc_capture_t() {
    InitializeSRWLock(&frame_lock);
    InitializeConditionVariable(&frame_arrived);
  }

  wgc_capture_t::~wgc_capture_t() {
    // The handler goes first because it writes `latest_frame` under `frame_lock`; once it is
    // revoked, the rest can be torn down without locking. The null checks let this run after an
    // `init` that stopped halfway.
    revoke_frame_handler();
    if (capture_session) {
      close(capture_session.get());
    }
    if (frame_pool) {
      close(frame_pool.get());
    }
    capture_item.reset();
    capture_session.reset();
    frame_pool.reset();
    held_frame.reset();
    latest_frame.reset();
    winrt_device.reset();
  }

  // Removing the registration stops new events, detaching waits out calls already running, and
  // only then is our reference dropped. The object itself lasts until its last reference goes. A
  // second call returns at once, as the pointer is cleared.
  void wgc_capture_t::revoke_frame_handler() {
    if (!frame_handler) {
      return;
    }
    if (frame_pool) {
      frame_pool->remove_FrameArrived(frame_arrived_token);
    }
    frame_handler->detach();
    frame_handler->Release();
    frame_handler = nullptr;
  }

  int wgc_capture_t::init(display_base_t *display, const ::video::config_t &config) {
    // Non-zero means failure, and `||` stops at the first one, so the display is not looked up
    // when the device failed. Whatever was acquired by then stays in the members for the
    // destructor.
    if (acquire_device(display) || acquire_display(display)) {
      return -1;
    }
    // Set before `create_session`, which reads it back to choose the pool's pixel format.
    display->capture_format = config.dynamicRange ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM;
    if (create_session(display)) {
      return -1;
    }
    // These two settings are optional: they log a warning on failure and the capture goes on. They
    // are applied before the start so that the first frames already follow them.
    disable_border();
    set_min_update_interval();
    auto status = capture_session->StartCapture();
    if (FAILED(status)) {
      BOOST_LOG(error) << not_supported << ": failed to start capture: [" << util::hex(status) << ']';
      return -1;
    }
    return 0;
  }

  int wgc_capture_t::acquire_device(display_base_t *display) {
    com_ptr<wgc::IGraphicsCaptureSessionStatics> session_statics;
    auto status = activation_factory(LV_WIDE("Windows.Graphics.Capture.GraphicsCaptureSession"), IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSessionStatics, session_statics);
    // `IsSupported` can succeed and still answer no, so the call's status and its answer are
    // checked separately.
    boolean supported = false;
    if (SUCCEEDED(status)) {
      status = session_statics->IsSupported(&supported);
    }
    if (FAILED(status)) {
      BOOST_LOG(error) << not_supported << ": failed to acquire device: [" << util::hex(status) << ']';
      return -1;
    }
    if (!supported) {
      BOOST_LOG(error) << not_supported << '!';
      return -1;
    }

    // The Direct3D device reaches its Windows Runtime form in steps: its DXGI interface, a wrapper
    // object made from that, and the wrapper's IDirect3DDevice interface, which the frame pool
    // needs.
    dxgi_device_t dxgi_device;
    status = query(display->device.get(), IID_IDXGIDevice, dxgi_device);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to query DXGI interface from device [" << util::hex(status) << ']';
      return -1;
    }
    IInspectable *inspectable_p = nullptr;
    status = CreateDirect3D11DeviceFromDXGIDevice(dxgi_device.get(), &inspectable_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to query WinRT DirectX interface from device [" << util::hex(status) << ']';
      return -1;
    }
    com_ptr<IInspectable> inspectable {inspectable_p};
    status = query(inspectable.get(), IID___x_ABI_CWindows_CGraphics_CDirectX_CDirect3D11_CIDirect3DDevice, winrt_device);
    if (FAILED(status)) {
      BOOST_LOG(error) << not_supported << ": failed to acquire device: [" << util::hex(status) << ']';
      return -1;
    }
    return 0;
  }

  int wgc_capture_t::acquire_display(display_base_t *display) {
    DXGI_OUTPUT_DESC output_desc;
    display->output->GetDesc(&output_desc);
    // The item is made from the monitor handle in the output's description. The factory pointer is
    // borrowed from `item_interop`, while `item_p` is a new reference that `capture_item` takes
    // over.
    IGraphicsCaptureItemInterop *interop_factory = nullptr;
    auto status = item_interop(interop_factory);
    wgc::IGraphicsCaptureItem *item_p = nullptr;
    if (SUCCEEDED(status)) {
      status = interop_factory->CreateForMonitor(output_desc.Monitor, IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureItem, reinterpret_cast<void **>(&item_p));
    }
    if (FAILED(status)) {
      BOOST_LOG(error) << not_supported << ": failed to acquire display: [" << util::hex(status) << ']';
      return -1;
    }
    capture_item.reset(item_p);
    return 0;
  }

  int wgc_capture_t::create_session(display_base_t *display) {
    ABI::Windows::Graphics::SizeInt32 size {};
    // From here each step runs only if the ones before it succeeded, so the first failing status
    // falls through to the single error line at the end.
    auto status = capture_item->get_Size(&size);
    com_ptr<wgc::IDirect3D11CaptureFramePoolStatics2> pool_statics;
    if (SUCCEEDED(status)) {
      status = activation_factory(LV_WIDE("Windows.Graphics.Capture.Direct3D11CaptureFramePool"), IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePoolStatics2, pool_statics);
    }
    wgc::IDirect3D11CaptureFramePool *pool_p = nullptr;
    if (SUCCEEDED(status)) {
      // DirectXPixelFormat uses the same numbers as DXGI_FORMAT, so a cast is enough:
      // B8G8R8A8_UNORM is 87 in both, and R16G16B16A16_FLOAT is 10.
      auto pixel_format = static_cast<ABI::Windows::Graphics::DirectX::DirectXPixelFormat>(display->capture_format.load());
      // A free-threaded pool raises FrameArrived on its own worker thread, so the creating thread
      // needs no dispatcher queue. The buffers get the size the item has at this moment.
      status = pool_statics->CreateFreeThreaded(winrt_device.get(), pixel_format, pool_buffers, size, &pool_p);
      frame_pool.reset(pool_p);
    }
    wgc::IGraphicsCaptureSession *session_p = nullptr;
    if (SUCCEEDED(status)) {
      status = frame_pool->CreateCaptureSession(capture_item.get(), &session_p);
      capture_session.reset(session_p);
    }
    if (SUCCEEDED(status)) {
      // Created with one reference. When registration succeeds, `frame_handler` keeps that one
      // until `revoke_frame_handler`; otherwise it is released here and `frame_handler` stays
      // null, so there is nothing to revoke later. Registering before StartCapture means the first
      // frame is not missed.
      auto *handler = new frame_arrived_handler_t {this};
      status = frame_pool->add_FrameArrived(handler, &frame_arrived_token);
      if (SUCCEEDED(status)) {
        frame_handler = handler;
      }
      else {
        handler->Release();
      }
    }
    if (FAILED(status)) {
      BOOST_LOG(error) << not_supported << ": failed to create capture session: [" << util::hex(status) << ']';
      return -1;
    }
    return 0;
  }

  void wgc_capture_t::disable_border() {
    bool present = false;
    auto status = session_property_present(LV_WIDE("IsBorderRequired"), present);
    // Only a successful query that says no ends here; a failed query skips the steps below and
    // reaches the last warning with its code.
    if (SUCCEEDED(status) && !present) {
      BOOST_LOG(warning) << "Can't disable colored border around capture area on this version of Windows";
      return;
    }
    com_ptr<wgc::IGraphicsCaptureSession3> session3;
    if (SUCCEEDED(status)) {
      status = query(capture_session.get(), IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession3, session3);
    }
    if (SUCCEEDED(status)) {
      status = session3->put_IsBorderRequired(false);
    }
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Screen capture may not be fully supported on this device for this release of Windows: failed to disable border around capture area: [" << util::hex(status) << ']';
    }
  }

  void wgc_capture_t::set_min_update_interval() {
    bool present = false;
    auto status = session_property_present(LV_WIDE("MinUpdateInterval"), present);
    if (SUCCEEDED(status) && !present) {
      BOOST_LOG(warning) << "Can't set MinUpdateInterval on this version of Windows";
      return;
    }
    com_ptr<wgc::IGraphicsCaptureSession5> session5;
    // The same chain as in `disable_border`: the interface is asked for only when the property is
    // known to exist, and the first failure is the one logged.
    if (SUCCEEDED(status)) {
      status = query(capture_session.get(), IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession5, session5);
    }
    if (SUCCEEDED(status)) {
      status = session5->put_MinUpdateInterval(TimeSpan {min_update_interval_ticks});
    }
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Screen capture may be capped to 60fps on this device for this release of Windows: failed to set MinUpdateInterval: [" << util::hex(status) << ']';
    }
  }

  void wgc_capture_t::on_frame_arrived(wgc::IDirect3D11CaptureFramePool *sender, IInspectable *) {
    wgc::IDirect3D11CaptureFrame *frame_p = nullptr;
    auto status = sender->TryGetNextFrame(&frame_p);
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Failed to capture frame: " << static_cast<std::int32_t>(status);
      return;
    }
    // Success with a null frame means that the pool had none waiting; the frame already kept stays
    // in place.
    if (!frame_p) {
      return;
    }
    capture_frame_t frame {frame_p};
    // Closing the old frame and storing the new one happen under one lock, so `next_frame` cannot
    // take a frame that is being closed.
    AcquireSRWLockExclusive(&frame_lock);
    if (latest_frame) {
      // The untaken older frame goes back to the pool at once, so the two buffers never run out.
      close(latest_frame.get());
    }
    latest_frame = std::move(frame);
    ReleaseSRWLockExclusive(&frame_lock);
    // Waking after the release lets the waiter take the lock straight away. One wake is enough, as
    // only the capture thread waits; if it is not waiting, nothing is lost, because `next_frame`
    // looks at `latest_frame` before it sleeps.
    WakeConditionVariable(&frame_arrived);
  }

  capture_result_e wgc_capture_t::snapshot_frame(std::chrono::milliseconds timeout, bool cursor_visible, texture2d_t &frame, std::optional<std::chrono::steady_clock::time_point> &capture_time) {
    // A frame already waiting was drawn under the earlier setting, so a change may show only in a
    // later one.
    set_cursor_visible(cursor_visible);
    ID3D11Texture2D *frame_p = nullptr;
    std::uint64_t frame_ticks = 0;
    const auto status = next_frame(timeout, &frame_p, frame_ticks);
    if (status != capture_result_e::ok) {
      return status;
    }
    // Takes over the reference from `next_frame` without adding another. On any other result both
    // outputs keep their former values.
    frame.reset(frame_p);
    // The frame's time counts 100-ns ticks, which stand in for a performance-counter reading.
    capture_time = frame_time(static_cast<LONGLONG>(frame_ticks));
    return capture_result_e::ok;
  }

  capture_result_e wgc_capture_t::next_frame(std::chrono::milliseconds timeout, ID3D11Texture2D **texture, std::uint64_t &frame_time) {
    // Done before waiting, so the buffer is back in the pool and can be filled with the frame
    // awaited here.
    release_frame();

    AcquireSRWLockExclusive(&frame_lock);
    // The sleep gives up the lock while waiting and holds it again on return, even after a
    // timeout, which is why the failure branch releases it. A frame already there skips the wait.
    // The timeout must not be negative: -1 would become 0xFFFFFFFF, which waits without end.
    if (!latest_frame && !SleepConditionVariableSRW(&frame_arrived, &frame_lock, static_cast<DWORD>(timeout.count()), 0)) {
      ReleaseSRWLockExclusive(&frame_lock);
      return GetLastError() == ERROR_TIMEOUT ? capture_result_e::timeout : capture_result_e::error;
    }
    // The move empties `latest_frame`, so the handler will not close the frame now in use. From
    // here `held_frame` belongs to the capture thread and needs no lock.
    held_frame = std::move(latest_frame);
    ReleaseSRWLockExclusive(&frame_lock);
    // A condition variable may wake without a cause, and the wait is not repeated. Such a wake is
    // reported as a timeout, possibly before the full time has passed.
    if (!held_frame) {
      return capture_result_e::timeout;
    }

    direct3d::IDirect3DSurface *surface_p = nullptr;
    auto status = held_frame->get_Surface(&surface_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to read the captured frame's surface [" << util::hex(status) << ']';
      return capture_result_e::error;
    }
    com_ptr<direct3d::IDirect3DSurface> surface {surface_p};
    // The surface is a Windows Runtime wrapper; this interface gives access to the Direct3D
    // texture beneath it. GetInterface adds a reference, which the caller must release. On the
    // failures here the frame stays held until the next call or `release_frame`.
    com_ptr<interop::IDirect3DDxgiInterfaceAccess> access;
    status = query(surface.get(), IID_IDirect3DDxgiInterfaceAccess, access);
    if (SUCCEEDED(status)) {
      status = access->GetInterface(IID_ID3D11Texture2D, reinterpret_cast<void **>(texture));
    }
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to read the captured frame's texture [" << util::hex(status) << ']';
      return capture_result_e::error;
    }
    TimeSpan time {};
    held_frame->get_SystemRelativeTime(&time);
    // In 100-ns ticks, so 10,000,000 of them make one second.
    frame_time = static_cast<std::uint64_t>(time.Duration);
    return capture_result_e::ok;
  }

  capture_result_e wgc_capture_t::release_frame() {
    // With nothing held this does nothing, so it may be called repeatedly, and `next_frame` can
    // call it whether or not the caller already did.
    if (held_frame) {
      close(held_frame.get());
      held_frame.reset();
    }
    return capture_result_e::ok;
  }

  int wgc_capture_t::set_cursor_visible(bool visible) {
    if (!capture_session) {
      return -1;
    }
    com_ptr<wgc::IGraphicsCaptureSession2> session2;
    boolean enabled = false;
    auto status = query(capture_session.get(), IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession2, session2);
    if (SUCCEEDED(status)) {
      status = session2->get_IsCursorCaptureEnabled(&enabled);
    }
    // The setting is written only when it differs, which spares a call on most snapshots.
    // `boolean` is a byte-sized integer, so it is turned into a true `bool` before the comparison.
    if (SUCCEEDED(status) && (enabled != 0) != visible) {
      status = session2->put_IsCursorCaptureEnabled(visible);
    }
    return FAILED(status) ? -1 : 0;
  }
}  // namespace platf::dxgi
