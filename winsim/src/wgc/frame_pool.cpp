/**
 * @file winsim/src/wgc/frame_pool.cpp
 * @brief Frame pools deliver the display world's desktop as textures on a
 *        producer thread of their own, paced by the output's refreshes on
 *        the substitute's clock; sessions start them, frames carry them.
 */
#include "wgc/frame_pool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <windows.graphics.directx.direct3d11.interop.h>

#include "core/failures.h"
#include "d3d11/resources.h"
#include "display/presenter.h"
#include "wgc/inspectable.h"
#include "wgc/state.h"
#include "winsim/clock.h"

namespace winsim::wgc {
  namespace {
    using std::chrono::nanoseconds;
    namespace interop = ::Windows::Graphics::DirectX::Direct3D11;

    // Frame times are kept in nanoseconds and handed out in clock ticks; a frequency of 10,000,000
    // would give 100 nanoseconds per tick. The division is whole, so the frequency has to divide a
    // billion evenly for exact times.
    constexpr long long nanoseconds_per_tick = 1'000'000'000LL / clock::performance_frequency;
    /// How often a pool without a running output or on virtual time looks again.
    constexpr auto idle_poll = std::chrono::milliseconds {5};

    template <class Interface>
    Interface *add_reference(Interface *object) {
      return dxgi::add_reference(object);
    }

    // IEEE half-precision bits of a value in [0, 1].
    std::uint16_t to_half(float value) {
      // Moves the exponent from bias 127 to bias 15 and keeps the top 10 of the 23 mantissa bits,
      // cutting off instead of rounding. 1.0 has exponent 127, which becomes 15, and 15 << 10 is
      // 0x3C00; 0.5 gives 0x3800.
      std::uint32_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      auto exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
      std::uint32_t mantissa = bits & 0x7FFFFF;
      // Too small for a normal half: the implicit leading one is made explicit and shifted down
      // with the rest. For 2^-15 the exponent is 0, so 0x800000 >> 14 gives 0x200, which is 512
      // steps of 2^-24. Below -10 no bit would be left, so zero returns early, and 0.0 takes that
      // way too.
      if (exponent <= 0) {
        if (exponent < -10) {
          return 0;
        }
        mantissa |= 0x800000;
        return static_cast<std::uint16_t>(mantissa >> (14 - exponent));
      }
      return static_cast<std::uint16_t>((exponent << 10) | (mantissa >> 13));
    }

    // The half-precision linear light of each 8-bit sRGB code.
    const std::array<std::uint16_t, 256> &linear_halves() {
      // Built once on first use, which saves a power computation per channel and pixel. A static
      // local is initialised thread-safely, so several producers may arrive at once.
      static const auto table = [] {
        std::array<std::uint16_t, 256> made {};
        for (std::size_t code = 0; code < made.size(); ++code) {
          auto encoded = static_cast<float>(code) / 255.0f;
          // The sRGB curve is a straight line near black and a power curve above it: code 10 is
          // 0.0392 and takes the line, code 11 is 0.0431 and takes the curve.
          auto linear = encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
          made[code] = to_half(linear);
        }
        return made;
      }();
      return table;
    }

    // Converts a tightly packed picture of `source_format` to `target_format`.
    std::vector<std::uint8_t> convert_picture(const std::vector<std::uint8_t> &picture, std::uint32_t source_format, DXGI_FORMAT target_format) {
      auto source_size = display::bytes_per_pixel(source_format);
      auto target_size = d3d11::bytes_per_pixel(target_format);
      // Equal pixel sizes are taken to mean equal layouts, so the bytes go through unchanged.
      if (source_size == target_size) {
        return picture;
      }
      auto pixels = picture.size() / source_size;
      std::vector<std::uint8_t> converted(pixels * target_size, 0);
      if (target_format != DXGI_FORMAT_R16G16B16A16_FLOAT) {
        return converted;  // a 16-bit float desktop is black
      }
      const auto &halves = linear_halves();
      const std::uint16_t opaque = to_half(1.0f);
      for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
        // Four bytes in, eight bytes out: blue, green, red become red, green, blue halves, and the
        // source's fourth byte is ignored in favour of full alpha. Pixel 2 is read from byte 8 and
        // written at byte 16.
        const auto *bgra = &picture[pixel * 4];
        const std::uint16_t rgba[4] {halves[bgra[2]], halves[bgra[1]], halves[bgra[0]], opaque};
        std::memcpy(&converted[pixel * 8], rgba, sizeof rgba);
      }
      return converted;
    }

    /// A texture seen as a Windows Runtime surface.
    class surface_t: public inspectable_t<direct3d::IDirect3DSurface, interop::IDirect3DDxgiInterfaceAccess> {
    public:
      // Holds its own reference to the texture, so a surface stays usable after the frame it came
      // from is closed.
      explicit surface_t(ID3D11Texture2D *texture):
          texture_ {add_reference(texture)} {
      }

      HRESULT STDMETHODCALLTYPE get_Description(direct3d::Direct3DSurfaceDescription *value) override {
        D3D11_TEXTURE2D_DESC desc;
        texture_->GetDesc(&desc);
        *value = {};
        value->Format = static_cast<ABI::Windows::Graphics::DirectX::DirectXPixelFormat>(desc.Format);
        value->Width = static_cast<INT32>(desc.Width);
        value->Height = static_cast<INT32>(desc.Height);
        value->MultisampleDescription.Count = 1;
        return S_OK;
      }

      // The query goes to the texture itself, not to this wrapper, which is how callers get from
      // the surface to ID3D11Texture2D. direct3d_device_t uses the same failure name, so an
      // injected failure is not tied to one of the two.
      HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void **p) override {
        if (auto error = core::take_failure("GetInterface")) {
          *p = nullptr;
          return static_cast<HRESULT>(error);
        }
        return texture_->QueryInterface(iid, p);
      }

    protected:
      ~surface_t() override {
        texture_->Release();
      }

      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CDirectX_CDirect3D11_CIDirect3DSurface) {
          return static_cast<direct3d::IDirect3DSurface *>(this);
        }
        if (iid == IID_IDirect3DDxgiInterfaceAccess) {
          return static_cast<interop::IDirect3DDxgiInterfaceAccess *>(this);
        }
        return nullptr;
      }

    private:
      ID3D11Texture2D *texture_;
    };

    /// One captured frame; it holds a buffer of its pool until closed.
    class frame_t: public inspectable_t<capture::IDirect3D11CaptureFrame, ABI::Windows::Foundation::IClosable> {
    public:
      // Takes over the caller's texture reference and the buffer that add_frame already counted
      // off; Close returns both.
      frame_t(std::shared_ptr<pool_core_t> pool, ID3D11Texture2D *texture, nanoseconds time):
          pool_ {std::move(pool)},
          texture_ {texture},
          time_ {time} {
      }

      HRESULT STDMETHODCALLTYPE get_Surface(direct3d::IDirect3DSurface **value) override {
        std::lock_guard lock {mutex_};
        if (!texture_) {
          *value = nullptr;
          return RO_E_CLOSED;
        }
        *value = new surface_t {texture_};
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(ABI::Windows::Foundation::TimeSpan *value) override {
        value->Duration = time_.count() / nanoseconds_per_tick;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE get_ContentSize(ABI::Windows::Graphics::SizeInt32 *value) override {
        std::lock_guard lock {mutex_};
        if (!texture_) {
          return RO_E_CLOSED;
        }
        D3D11_TEXTURE2D_DESC desc;
        texture_->GetDesc(&desc);
        *value = {static_cast<INT32>(desc.Width), static_cast<INT32>(desc.Height)};
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE Close() override {
        ID3D11Texture2D *texture;
        {
          std::lock_guard lock {mutex_};
          // Swapping in nullptr makes one caller the closer: a second Close, or the destructor
          // after a Close, finds nothing and cannot give the buffer back twice.
          texture = std::exchange(texture_, nullptr);
        }
        if (!texture) {
          return S_OK;
        }
        texture->Release();
        pool_->give_back_buffer();
        record([](recorded_t &recorded) {
          ++recorded.frames_closed;
        });
        return S_OK;
      }

    protected:
      ~frame_t() override {
        // A frame released without Close still returns its buffer; otherwise the pool would run
        // out and skip the frames that follow.
        Close();
      }

      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFrame) {
          return static_cast<capture::IDirect3D11CaptureFrame *>(this);
        }
        if (iid == IID___x_ABI_CWindows_CFoundation_CIClosable) {
          return static_cast<ABI::Windows::Foundation::IClosable *>(this);
        }
        return nullptr;
      }

    private:
      // Keeps the pool core alive while the application holds a frame, even after it released the
      // pool. An untaken frame in ready_ forms a cycle with the core, which pool_core_t::close
      // breaks.
      std::shared_ptr<pool_core_t> pool_;
      std::mutex mutex_;
      ID3D11Texture2D *texture_;
      const nanoseconds time_;
    };

    /// The Windows Runtime view of a Direct3D 11 device.
    class direct3d_device_t: public inspectable_t<direct3d::IDirect3DDevice, interop::IDirect3DDxgiInterfaceAccess> {
    public:
      explicit direct3d_device_t(ID3D11Device *device):
          device_ {add_reference(device)} {
      }

      HRESULT STDMETHODCALLTYPE Trim() override {
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void **p) override {
        if (auto error = core::take_failure("GetInterface")) {
          *p = nullptr;
          return static_cast<HRESULT>(error);
        }
        return device_->QueryInterface(iid, p);
      }

      ID3D11Device *device() const {
        return device_;
      }

    protected:
      ~direct3d_device_t() override {
        device_->Release();
      }

      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CDirectX_CDirect3D11_CIDirect3DDevice) {
          return static_cast<direct3d::IDirect3DDevice *>(this);
        }
        if (iid == IID_IDirect3DDxgiInterfaceAccess) {
          return static_cast<interop::IDirect3DDxgiInterfaceAccess *>(this);
        }
        return nullptr;
      }

    private:
      ID3D11Device *device_;
    };

    /// A monitor to capture.
    class item_t: public inspectable_t<capture::IGraphicsCaptureItem> {
    public:
      item_t(std::u16string device_name, std::int32_t width, std::int32_t height):
          device_name_ {std::move(device_name)},
          size_ {width, height} {
      }

      HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING *value) override {
        return WindowsCreateString(device_name_.c_str(), static_cast<UINT32>(device_name_.size()), value);
      }

      HRESULT STDMETHODCALLTYPE get_Size(ABI::Windows::Graphics::SizeInt32 *value) override {
        *value = size_;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE add_Closed(__FITypedEventHandler_2_Windows__CGraphics__CCapture__CGraphicsCaptureItem_IInspectable *, EventRegistrationToken *token) override {
        // A monitor item is never closed by the model.
        token->value = 0;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken) override {
        return S_OK;
      }

      // The capture side looks the output up by this name at each refresh, so an item holds no
      // pointer into the display world.
      const std::u16string &device_name() const {
        return device_name_;
      }

    protected:
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureItem) {
          return static_cast<capture::IGraphicsCaptureItem *>(this);
        }
        return nullptr;
      }

    private:
      std::u16string device_name_;
      ABI::Windows::Graphics::SizeInt32 size_;
    };

    /// A capture of one item into one pool; its optional properties are
    /// offered as the settings say.
    class session_t: public inspectable_t<capture::IGraphicsCaptureSession, capture::IGraphicsCaptureSession2, capture::IGraphicsCaptureSession3, capture::IGraphicsCaptureSession5, ABI::Windows::Foundation::IClosable> {
    public:
      explicit session_t(std::shared_ptr<pool_core_t> pool):
          pool_ {std::move(pool)} {
      }

      HRESULT STDMETHODCALLTYPE StartCapture() override {
        if (auto error = core::take_failure("StartCapture")) {
          return static_cast<HRESULT>(error);
        }
        if (closed_) {
          return RO_E_CLOSED;
        }
        auto status = pool_->start();
        if (SUCCEEDED(status)) {
          record([](recorded_t &recorded) {
            ++recorded.captures_started;
          });
        }
        return status;
      }

      HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean *value) override {
        *value = cursor_capture_enabled_;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) override {
        if (auto error = core::take_failure("put_IsCursorCaptureEnabled")) {
          return static_cast<HRESULT>(error);
        }
        cursor_capture_enabled_ = value;
        record([&](recorded_t &recorded) {
          recorded.cursor_capture_enabled = value != 0;
          ++recorded.cursor_capture_changes;
        });
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean *value) override {
        *value = border_required_;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) override {
        if (auto error = core::take_failure("put_IsBorderRequired")) {
          return static_cast<HRESULT>(error);
        }
        border_required_ = value;
        record([&](recorded_t &recorded) {
          recorded.border_required = value != 0;
        });
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(ABI::Windows::Foundation::TimeSpan *value) override {
        *value = min_update_interval_;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(ABI::Windows::Foundation::TimeSpan value) override {
        if (auto error = core::take_failure("put_MinUpdateInterval")) {
          return static_cast<HRESULT>(error);
        }
        min_update_interval_ = value;
        record([&](recorded_t &recorded) {
          recorded.min_update_interval = value.Duration;
        });
        return S_OK;
      }

      // Asks the producer to stop and does not wait, so a frame in the making can still arrive.
      // The pool itself stays open and keeps its untaken frames.
      HRESULT STDMETHODCALLTYPE Close() override {
        closed_ = true;
        pool_->stop();
        return S_OK;
      }

    protected:
      // Dropping the last reference ends the capture as Close does, so an application has to hold
      // the session for as long as it wants frames.
      ~session_t() override {
        pool_->stop();
      }

      void *find_interface(REFIID iid) override {
        // Settings are read at each query, so an optional interface that is switched off is
        // refused here, much as a Windows without it would.
        auto settings = current_settings();
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession) {
          return static_cast<capture::IGraphicsCaptureSession *>(this);
        }
        if (iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession2) {
          return static_cast<capture::IGraphicsCaptureSession2 *>(this);
        }
        if (iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession3 && settings.border_property) {
          return static_cast<capture::IGraphicsCaptureSession3 *>(this);
        }
        if (iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession5 && settings.min_update_interval_property) {
          return static_cast<capture::IGraphicsCaptureSession5 *>(this);
        }
        if (iid == IID___x_ABI_CWindows_CFoundation_CIClosable) {
          return static_cast<ABI::Windows::Foundation::IClosable *>(this);
        }
        return nullptr;
      }

    private:
      std::shared_ptr<pool_core_t> pool_;
      std::atomic<bool> closed_ {false};
      // Both switches start on, as on Windows; changing them is recorded but does not alter the
      // captured picture.
      std::atomic<boolean> cursor_capture_enabled_ {1};
      std::atomic<boolean> border_required_ {1};
      ABI::Windows::Foundation::TimeSpan min_update_interval_ {};
    };

    /// The pool as FrameArrived handlers see it: frames can be taken, the
    /// rest belongs to the pool object applications hold.
    class sender_view_t: public inspectable_t<capture::IDirect3D11CaptureFramePool> {
    public:
      // The pointer is raw because the core owns this view, and a shared_ptr back to it would keep
      // both alive for good. It is valid only while the core lives, so a handler must not use the
      // sender beyond that.
      explicit sender_view_t(pool_core_t *core):
          core_ {core} {
      }

      HRESULT STDMETHODCALLTYPE Recreate(direct3d::IDirect3DDevice *, ABI::Windows::Graphics::DirectX::DirectXPixelFormat, INT32, ABI::Windows::Graphics::SizeInt32) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE TryGetNextFrame(capture::IDirect3D11CaptureFrame **result) override {
        return core_->take_frame(result);
      }

      HRESULT STDMETHODCALLTYPE add_FrameArrived(frame_arrived_handler_t *, EventRegistrationToken *) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE CreateCaptureSession(capture::IGraphicsCaptureItem *, capture::IGraphicsCaptureSession **result) override {
        *result = nullptr;
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE get_DispatcherQueue(ABI::Windows::System::IDispatcherQueue **value) override {
        *value = nullptr;
        return S_OK;
      }

    protected:
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePool) {
          return static_cast<capture::IDirect3D11CaptureFramePool *>(this);
        }
        return nullptr;
      }

    private:
      pool_core_t *core_;
    };

    /// The pool object applications hold.
    class pool_t: public inspectable_t<capture::IDirect3D11CaptureFramePool, ABI::Windows::Foundation::IClosable> {
    public:
      explicit pool_t(std::shared_ptr<pool_core_t> core):
          core_ {std::move(core)} {
        record([](recorded_t &recorded) {
          ++recorded.pools_open;
        });
      }

      HRESULT STDMETHODCALLTYPE Recreate(direct3d::IDirect3DDevice *, ABI::Windows::Graphics::DirectX::DirectXPixelFormat, INT32, ABI::Windows::Graphics::SizeInt32) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE TryGetNextFrame(capture::IDirect3D11CaptureFrame **result) override {
        return core_->take_frame(result);
      }

      HRESULT STDMETHODCALLTYPE add_FrameArrived(frame_arrived_handler_t *handler, EventRegistrationToken *token) override {
        if (auto error = core::take_failure("add_FrameArrived")) {
          return static_cast<HRESULT>(error);
        }
        return core_->add_handler(handler, token);
      }

      HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) override {
        return core_->remove_handler(token);
      }

      HRESULT STDMETHODCALLTYPE CreateCaptureSession(capture::IGraphicsCaptureItem *item, capture::IGraphicsCaptureSession **result) override {
        if (auto error = core::take_failure("CreateCaptureSession")) {
          *result = nullptr;
          return static_cast<HRESULT>(error);
        }
        // Accepts only items made by make_item, since the device name is read from the concrete
        // class; null and foreign items fail the cast.
        auto *monitor = dynamic_cast<item_t *>(item);
        if (!monitor || !result) {
          return E_INVALIDARG;
        }
        if (core_->closed()) {
          *result = nullptr;
          return RO_E_CLOSED;
        }
        // The pool follows one output, so a session created later moves the whole pool to its own
        // monitor.
        core_->set_output(monitor->device_name());
        *result = new session_t {core_};
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE get_DispatcherQueue(ABI::Windows::System::IDispatcherQueue **value) override {
        // Free-threaded pools have no dispatcher.
        *value = nullptr;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE Close() override {
        core_->close();
        return S_OK;
      }

    protected:
      ~pool_t() override {
        // Needed when the application released the pool without Close: untaken frames hold the
        // core, and close lets go of them.
        core_->close();
        record([](recorded_t &recorded) {
          --recorded.pools_open;
        });
      }

      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePool) {
          return static_cast<capture::IDirect3D11CaptureFramePool *>(this);
        }
        if (iid == IID___x_ABI_CWindows_CFoundation_CIClosable) {
          return static_cast<ABI::Windows::Foundation::IClosable *>(this);
        }
        return nullptr;
      }

    private:
      std::shared_ptr<pool_core_t> core_;
    };
  }  // namespace

  // The copied desktop with the size and format it was drawn in, so that conversion and texture
  // creation run without the world's lock.
  struct pool_core_t::picture_t {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;
    std::vector<std::uint8_t> bytes;
    nanoseconds time {};
  };

  // Must be owned by a shared_ptr, since start and add_frame call shared_from_this. No thread runs
  // until start.
  pool_core_t::pool_core_t(ID3D11Device *device, DXGI_FORMAT format, int buffers):
      device_ {add_reference(device)},
      format_ {format},
      free_buffers_ {buffers},
      sender_ {new sender_view_t {this}} {
  }

  pool_core_t::~pool_core_t() {
    // The producer holds this state until its last step, so the last
    // reference usually goes on its own thread.
    if (producer_.joinable()) {
      if (producer_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, so the producer is let go here and ends right after this.
        producer_.detach();
      }
      else {
        producer_.join();
      }
    }
    sender_->Release();
    device_->Release();
  }

  void pool_core_t::set_output(std::u16string device_name) {
    std::lock_guard lock {mutex_};
    device_name_ = std::move(device_name);
  }

  HRESULT pool_core_t::add_handler(frame_arrived_handler_t *handler, EventRegistrationToken *token) {
    if (!handler || !token) {
      return E_INVALIDARG;
    }
    {
      std::lock_guard lock {mutex_};
      if (closed_) {
        return RO_E_CLOSED;
      }
      token->value = next_token_++;
      handlers_.emplace(token->value, add_reference(handler));
    }
    record([](recorded_t &recorded) {
      ++recorded.handlers_registered;
    });
    return S_OK;
  }

  HRESULT pool_core_t::remove_handler(EventRegistrationToken token) {
    frame_arrived_handler_t *handler = nullptr;
    {
      std::lock_guard lock {mutex_};
      auto found = handlers_.find(token.value);
      if (found == handlers_.end()) {
        // Not an error: close may have taken the handler out already.
        return S_OK;
      }
      handler = found->second;
      handlers_.erase(found);
    }
    // Released outside the lock because it may be the last reference, and the handler's destructor
    // is application code that could call back into the pool.
    handler->Release();
    record([](recorded_t &recorded) {
      --recorded.handlers_registered;
    });
    return S_OK;
  }

  // Hands out the oldest frame; the reference held by ready_ passes to the caller, so none is
  // added. An empty pool gives S_OK with a null frame, so callers have to test the pointer as well
  // as the status.
  HRESULT pool_core_t::take_frame(capture::IDirect3D11CaptureFrame **frame) {
    if (auto error = core::take_failure("TryGetNextFrame")) {
      *frame = nullptr;
      return static_cast<HRESULT>(error);
    }
    {
      std::lock_guard lock {mutex_};
      if (closed_) {
        *frame = nullptr;
        return RO_E_CLOSED;
      }
      if (ready_.empty()) {
        *frame = nullptr;
        return S_OK;
      }
      *frame = ready_.front();
      ready_.pop_front();
    }
    record([](recorded_t &recorded) {
      ++recorded.frames_taken;
    });
    // The configured delay is slept on the calling thread after the lock is gone, so the producer
    // can go on meanwhile.
    std::this_thread::sleep_for(current_settings().frame_fetch_delay);
    return S_OK;
  }

  HRESULT pool_core_t::start() {
    {
      std::lock_guard lock {mutex_};
      if (closed_) {
        return RO_E_CLOSED;
      }
      if (running_) {
        return S_OK;
      }
      if (producer_.joinable()) {
        // Joining with mutex_ held cannot deadlock: running_ is false, and producer_ended set that
        // in its last use of this mutex. Without the join, assigning to a thread that is still
        // joinable would end the program.
        producer_.join();  // a stopped producer that has ended or is ending
      }
      running_ = true;
      stopping_ = false;
      // The thread gets its own shared_ptr, so the core cannot vanish beneath it when the
      // application lets go of the pool and the session.
      producer_ = std::thread {&pool_core_t::run, this, shared_from_this()};
    }
    auto &current = state();
    std::lock_guard lock {current.mutex};
    current.running_pools.push_back(weak_from_this());
    ++current.recorded.pools_running;
    return S_OK;
  }

  // Only signals; producer_ended clears running_ later. The flag is set under the lock so that a
  // waiter cannot check it and fall asleep just before the notification.
  void pool_core_t::stop() {
    {
      std::lock_guard lock {mutex_};
      if (!running_) {
        return;
      }
      stopping_ = true;
    }
    changed_.notify_all();
  }

  // Runs as the producer's last work. running_ goes first, so that start and deliver_on_request
  // see the end; then the shared list and count change under the state's mutex, with mutex_
  // already released.
  void pool_core_t::producer_ended() {
    {
      std::lock_guard lock {mutex_};
      running_ = false;
    }
    changed_.notify_all();
    auto &current = state();
    std::lock_guard lock {current.mutex};
    // Compared by owner, never locked: a reference taken here could be another pool's last.
    auto me = weak_from_this();
    // Two weak pointers share an owner when neither comes before the other. Entries whose pool is
    // gone are swept out on the way.
    std::erase_if(current.running_pools, [&](const std::weak_ptr<pool_core_t> &weak) {
      return weak.expired() || (!weak.owner_before(me) && !me.owner_before(weak));
    });
    --current.recorded.pools_running;
    current.producer_ended.notify_all();
  }

  void pool_core_t::close() {
    stop();
    std::deque<capture::IDirect3D11CaptureFrame *> untaken;
    std::map<std::int64_t, frame_arrived_handler_t *> handlers;
    {
      std::lock_guard lock {mutex_};
      closed_ = true;
      // Swapped out under the lock and released after it: releasing a frame can close it, and that
      // calls give_back_buffer, which locks mutex_ again. With closed_ set, no frame or handler
      // can be added behind the swap. A repeated close finds both containers empty and lowers the
      // count by 0.
      untaken.swap(ready_);
      handlers.swap(handlers_);
    }
    for (auto *frame : untaken) {
      frame->Release();
    }
    for (auto &[token, handler] : handlers) {
      handler->Release();
    }
    record([&](recorded_t &recorded) {
      recorded.handlers_registered -= static_cast<int>(handlers.size());
    });
  }

  bool pool_core_t::closed() {
    std::lock_guard lock {mutex_};
    return closed_;
  }

  void pool_core_t::give_back_buffer() {
    std::lock_guard lock {mutex_};
    ++free_buffers_;
  }

  // Asks the producer for count frames and waits until they were attempted. With requested_ at 3
  // and a count of 2 the target is 5, and the wait ends once completed_ reaches 5. Not for use
  // inside a FrameArrived handler: that runs on the producer, which cannot complete a request
  // while it waits for one.
  void pool_core_t::deliver_on_request(int count) {
    std::unique_lock lock {mutex_};
    if (!running_ || stopping_ || count <= 0) {
      return;
    }
    requested_ += static_cast<std::uint64_t>(count);
    auto target = requested_;
    changed_.notify_all();
    changed_.wait(lock, [&] {
      return completed_ >= target || !running_ || stopping_;
    });
  }

  // The unnamed argument holds this state alive until the thread's last step.
  void pool_core_t::run(std::shared_ptr<pool_core_t>) {
    run_deliveries();
    producer_ended();
  }

  void pool_core_t::run_deliveries() {
    std::unique_lock lock {mutex_};
    while (!stopping_) {
      if (completed_ < requested_) {
        // Producing locks mutex_ itself and calls application handlers that may take frames, so
        // the lock must be dropped. completed_ rises even when no frame came out of it, or
        // deliver_on_request would go on waiting.
        lock.unlock();
        produce_frame(true);
        lock.lock();
        ++completed_;
        changed_.notify_all();
        continue;
      }
      if (clock::is_virtual()) {
        // On virtual time frames come on request alone; the short wait lets the loop notice a
        // stop, a request or a switch back to real time.
        changed_.wait_for(lock, idle_poll);
        continue;
      }
      lock.unlock();
      // next_refresh takes the world's lock, so it is called without mutex_. A refresh already due
      // gives a delay of zero or less, and the wait below then returns at once.
      auto delay = next_refresh() - clock::now();
      lock.lock();
      if (changed_.wait_for(lock, delay, [&] {
            return stopping_ || completed_ < requested_;
          })) {
        continue;
      }
      lock.unlock();
      produce_frame(false);
      lock.lock();
    }
  }

  std::chrono::nanoseconds pool_core_t::next_refresh() {
    auto &world = display::world();
    std::lock_guard lock {world.mutex};
    auto now = clock::now();
    auto *output = display::find_output_locked(world, device_name_);
    if (!output || !output->attached) {
      // With no output to follow, the producer looks again after idle_poll instead of ending, so
      // capture goes on once the output is attached.
      return now + idle_poll;
    }
    auto &presentation = display::presentation_of(world, *output, now);
    // last_index_ keeps a delivered refresh from being awaited again when the clock still reads a
    // little early: in refresh 6 with 7 already delivered, the next is 8 and not 7.
    auto index = std::max(display::refresh_index_at(presentation.epoch, now, output->mode), last_index_);
    return display::refresh_time(presentation.epoch, index + 1, output->mode);
  }

  bool pool_core_t::capture_picture(picture_t &picture, bool on_request) {
    auto &world = display::world();
    std::lock_guard lock {world.mutex};
    auto *output = display::find_output_locked(world, device_name_);
    if (!output || !output->attached) {
      return false;
    }
    auto now = clock::now();
    auto &presentation = display::presentation_of(world, *output, now);
    auto index = display::refresh_index_at(presentation.epoch, now, output->mode);
    auto still = output->content != display::content_e::test_picture;
    // A paced call gives a picture once per refresh, and for a still desktop only the first time.
    // A request skips this test, so it gets a picture even within the same refresh.
    if (!on_request && delivered_once_ && (still || index <= last_index_)) {
      return false;  // nothing new to show
    }
    // Redraws the test picture each time, and other content only when the stored picture is empty
    // or no longer fits the mode, as after a change of resolution.
    if (!still || presentation.picture->empty() || presentation.width != display::scanout_width(output->mode) || presentation.height != display::scanout_height(output->mode) || presentation.format != output->mode.format) {
      display::present(presentation, *output, index);
    }
    // Set before add_frame looks for a buffer, so a refresh that finds none is dropped, not tried
    // again.
    last_index_ = index;
    delivered_once_ = true;
    picture.width = presentation.width;
    picture.height = presentation.height;
    picture.format = presentation.format;
    picture.bytes = *presentation.picture;
    picture.time = presentation.last_present;
    return true;
  }

  void pool_core_t::produce_frame(bool on_request) {
    // The handlers are taken as the event starts: one removed, or a pool
    // closed, while the frame is made can still be called, as on Windows.
    auto handlers = handler_references();
    // Handlers run with no lock held, and only if add_frame reports an event; their references are
    // released either way.
    if (add_frame(on_request)) {
      for (auto *handler : handlers) {
        handler->Invoke(sender_, nullptr);
      }
    }
    for (auto *handler : handlers) {
      handler->Release();
    }
  }

  // Adds a reference per handler under the lock, so remove_handler or close on another thread
  // cannot destroy one that is about to be called.
  std::vector<frame_arrived_handler_t *> pool_core_t::handler_references() {
    std::vector<frame_arrived_handler_t *> handlers;
    std::lock_guard lock {mutex_};
    for (auto &[token, handler] : handlers_) {
      handlers.push_back(add_reference(handler));
    }
    return handlers;
  }

  bool pool_core_t::add_frame(bool on_request) {
    picture_t picture;
    if (!capture_picture(picture, on_request)) {
      return false;
    }
    {
      std::lock_guard lock {mutex_};
      if (closed_) {
        return false;
      }
      // Each frame not yet closed uses one buffer, whether it still waits in ready_ or is with the
      // application. With 2 buffers and 2 open frames this one is skipped and no event is raised.
      if (free_buffers_ == 0) {
        record([](recorded_t &recorded) {
          ++recorded.frames_skipped;
        });
        return false;
      }
      // Reserved before the conversion, which runs unlocked; once the frame exists, its Close
      // gives the buffer back.
      --free_buffers_;
    }
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = picture.width;
    desc.Height = picture.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format_;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(convert_picture(picture.bytes, picture.format, format_));
    // The rows have no padding, which matches the tightly packed picture: 1920 pixels take 7680
    // bytes in 8-bit BGRA and 15360 in half floats.
    auto *texture = new d3d11::texture_t {device_, desc, picture.width * d3d11::bytes_per_pixel(format_), std::move(bytes)};
    {
      std::unique_lock lock {mutex_};
      if (closed_) {
        // Closed while the frame was made: the event is already on its way, the frame is not.
        lock.unlock();
        texture->Release();
        return true;
      }
      ready_.push_back(new frame_t {shared_from_this(), texture, picture.time});
    }
    record([](recorded_t &recorded) {
      ++recorded.frames_delivered;
    });
    return true;
  }

  IInspectable *make_direct3d_device(ID3D11Device *device) {
    return static_cast<direct3d::IDirect3DDevice *>(new direct3d_device_t {device});
  }

  // The cast yields nullptr for null and for foreign objects. The result is borrowed from the
  // wrapper, with no reference added.
  ID3D11Device *device_of(IUnknown *direct3d_device) {
    auto *wrapper = dynamic_cast<direct3d_device_t *>(direct3d_device);
    return wrapper ? wrapper->device() : nullptr;
  }

  capture::IGraphicsCaptureItem *make_item(std::u16string device_name, std::int32_t width, std::int32_t height) {
    return new item_t {std::move(device_name), width, height};
  }

  capture::IDirect3D11CaptureFramePool *make_frame_pool(ID3D11Device *device, DXGI_FORMAT format, int buffers) {
    // The core is shared by the pool object, its sessions, its frames and the running producer
    // thread, and goes when the last of them lets go.
    return new pool_t {std::make_shared<pool_core_t>(device, format, buffers)};
  }
}  // namespace winsim::wgc
