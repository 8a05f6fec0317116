/**
 * @file winsim/src/dxgi/duplication.cpp
 * @brief AcquireNextFrame presents on the substitute's clock: it waits for
 *        the output's next refresh (on virtual time it jumps there) and
 *        reports the frames and pointer moves since the last acquired one.
 */
#include "dxgi/duplication.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/failures.h"
#include "display/presenter.h"
#include "dxgi/objects.h"
#include "dxgi/state.h"
#include "winsim/clock.h"

namespace winsim::dxgi {
  namespace {
    using std::chrono::nanoseconds;

    // Produces desktop frames on demand from a clock and the state of the display world.
    // AcquireNextFrame turns the current time into a refresh index, compares it and the pointer
    // shape with what was last delivered, then either builds a frame through deliver or sleeps and
    // looks again. An acquired frame has to be given back with ReleaseFrame before the next
    // acquire, and its pointer shape can be read only while it is held. The output is found by
    // name at each acquire and release, so unplugging it shows up in a live duplication.
    constexpr long long nanoseconds_per_tick = 1'000'000'000LL / clock::performance_frequency;

    // Both divisions are integer divisions, so parts of a tick are dropped: at a frequency of
    // 10,000,000 a tick is 100 ns, and 1,234,567 ns becomes 12,345 ticks.
    LONGLONG performance_ticks(nanoseconds time) {
      return time.count() / nanoseconds_per_tick;
    }

    class duplication_object_t: public com_object_t<IDXGIOutputDuplication> {
    public:
      duplication_object_t(d3d11::device_t *device, std::u16string device_name, std::vector<DXGI_FORMAT> formats):
          device_ {device},
          device_name_ {std::move(device_name)},
          formats_ {std::move(formats)} {
        // Keeps the device alive as long as the duplication, because deliver creates textures on
        // it; the destructor gives this reference back.
        device_->AddRef();
        record([](recorded_t &recorded) {
          ++recorded.duplications_open;
        });
      }

      // An unknown output leaves the description all zero, since this method has no result to
      // report an error with.
      void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC *pDesc) override {
        *pDesc = {};
        auto output = display::find_output(device_name_);
        if (!output) {
          return;
        }
        pDesc->ModeDesc.Width = display::scanout_width(output->mode);
        pDesc->ModeDesc.Height = display::scanout_height(output->mode);
        pDesc->ModeDesc.RefreshRate = {output->mode.refresh_numerator, output->mode.refresh_denominator};
        pDesc->ModeDesc.Format = frame_format(*output);
        pDesc->Rotation = static_cast<DXGI_MODE_ROTATION>(output->mode.rotation);
        pDesc->DesktopImageInSystemMemory = FALSE;
      }

      HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT TimeoutInMilliseconds, DXGI_OUTDUPL_FRAME_INFO *pFrameInfo, IDXGIResource **ppDesktopResource) override {
        // A pending failure is taken before the arguments are looked at, so it wins over them and
        // leaves the output parameters untouched.
        if (auto error = core::take_failure("AcquireNextFrame")) {
          return static_cast<HRESULT>(error);
        }
        if (!pFrameInfo || !ppDesktopResource) {
          return E_INVALIDARG;
        }
        if (frame_held_) {
          return DXGI_ERROR_INVALID_CALL;
        }
        *pFrameInfo = {};
        *ppDesktopResource = nullptr;
        // Fixed once before the loop, so that waking up and looking again does not lengthen the
        // caller's timeout. With a timeout of 0 a frame that is ready is still delivered.
        auto deadline = clock::now() + std::chrono::milliseconds {TimeoutInMilliseconds};
        for (;;) {
          std::optional<nanoseconds> next_event;
          {
            // The lock lives in this inner scope so that it is dropped before sleeping; other
            // threads could not change the display world during the wait otherwise.
            auto &world = display::world();
            std::lock_guard lock {world.mutex};
            auto *output = display::find_output_locked(world, device_name_);
            if (!output || !output->attached) {
              return DXGI_ERROR_ACCESS_LOST;
            }
            auto now = clock::now();
            auto &presentation = display::presentation_of(world, *output, now);
            auto index = display::refresh_index_at(presentation.epoch, now, output->mode);
            // This takes the settings mutex while the world's mutex is held, so no code may lock
            // the two in the opposite order.
            auto shape = pointer_shape_of(device_name_);
            auto changes_each_refresh = output->content == display::content_e::test_picture || output->pointer_moves;
            // The first frame is always ready. After that a new pointer shape is enough, or a
            // later refresh if the output changes by itself: with 7 delivered last, index 7 waits
            // and index 8 delivers. The order of the tests keeps an empty last_index_ from being
            // read.
            auto ready = !last_index_ || shape.bytes != sent_shape_.bytes || (changes_each_refresh && index > *last_index_);
            if (ready) {
              return deliver(*output, presentation, index, std::move(shape), pFrameInfo, ppDesktopResource);
            }
            if (changes_each_refresh) {
              next_event = display::refresh_time(presentation.epoch, *last_index_ + 1, output->mode);
            }
          }
          // With nothing due before the deadline the full timeout is slept, as a caller expects of
          // a timed-out wait. An event exactly at the deadline is still waited for. A shape set
          // during this sleep is seen by the next call.
          if (!next_event || *next_event > deadline) {
            clock::sleep_until(deadline);
            return DXGI_ERROR_WAIT_TIMEOUT;
          }
          clock::sleep_until(*next_event);
        }
      }

      // Answers from the shape stored by deliver, not the one set now, so the data fits the frames
      // already handed out. It also works for a held frame that brought no new shape.
      HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT PointerShapeBufferSize, void *pPointerShapeBuffer, UINT *pPointerShapeBufferSizeRequired, DXGI_OUTDUPL_POINTER_SHAPE_INFO *pPointerShapeInfo) override {
        if (auto error = core::take_failure("GetFramePointerShape")) {
          return static_cast<HRESULT>(error);
        }
        if (!frame_held_ || !pPointerShapeBufferSizeRequired || !pPointerShapeInfo) {
          return DXGI_ERROR_INVALID_CALL;
        }
        auto size = static_cast<UINT>(sent_shape_.bytes.size());
        *pPointerShapeBufferSizeRequired = size;
        // The required size is already written at this point, so a caller can pass a size of 0,
        // learn the need (1536 bytes for the default arrow) and call again.
        if (PointerShapeBufferSize < size || (size > 0 && !pPointerShapeBuffer)) {
          return DXGI_ERROR_MORE_DATA;
        }
        std::memcpy(pPointerShapeBuffer, sent_shape_.bytes.data(), size);
        *pPointerShapeInfo = {};
        pPointerShapeInfo->Type = sent_shape_.type;
        pPointerShapeInfo->Width = sent_shape_.width;
        pPointerShapeInfo->Height = sent_shape_.height;
        pPointerShapeInfo->Pitch = sent_shape_.pitch;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
        if (auto error = core::take_failure("ReleaseFrame")) {
          // The frame counts as given back even when a failure is reported, so the next acquire is
          // not refused; frames_released is left alone.
          frame_held_ = false;
          return static_cast<HRESULT>(error);
        }
        if (!frame_held_) {
          return DXGI_ERROR_INVALID_CALL;
        }
        frame_held_ = false;
        record([](recorded_t &recorded) {
          ++recorded.frames_released;
        });
        // The release has taken effect by now; the error only tells the caller that the output is
        // gone.
        auto output = display::find_output(device_name_);
        return output && output->attached ? S_OK : DXGI_ERROR_ACCESS_LOST;
      }

    protected:
      ~duplication_object_t() override {
        device_->Release();
        record([](recorded_t &recorded) {
          --recorded.duplications_open;
        });
      }

      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IDXGIObject || iid == IID_IDXGIOutputDuplication) {
          return static_cast<IDXGIOutputDuplication *>(this);
        }
        return nullptr;
      }

    private:
      // Requires a non-empty formats_, because front() is the fallback. DuplicateOutput passes one
      // format and DuplicateOutput1 refuses an empty list.
      DXGI_FORMAT frame_format(const display::output_t &output) const {
        auto mode_format = static_cast<DXGI_FORMAT>(output.mode.format);
        return std::find(formats_.begin(), formats_.end(), mode_format) != formats_.end() ? mode_format : formats_.front();
      }

      // Fills the frame information for refresh `index`; the world's mutex is held.
      HRESULT deliver(const display::output_t &output, display::presentation_t &presentation, std::uint64_t index, dxgi::pointer_shape_t shape, DXGI_OUTDUPL_FRAME_INFO *info, IDXGIResource **resource) {
        auto first = !last_index_;
        // When only the pointer changed, LastPresentTime and AccumulatedFrames stay 0, which tells
        // the caller that the picture is the same.
        auto picture_changed = first || (output.content == display::content_e::test_picture && index > *last_index_);
        if (picture_changed) {
          // A test picture is drawn anew for each refresh. Other content keeps its stored picture
          // as long as that exists and matches the mode's size and format.
          if (output.content == display::content_e::test_picture || presentation.picture->empty() || presentation.width != display::scanout_width(output.mode) || presentation.height != display::scanout_height(output.mode) || presentation.format != output.mode.format) {
            display::present(presentation, output, index);
          }
          info->LastPresentTime.QuadPart = performance_ticks(presentation.last_present);
          // Skipped refreshes are counted too: 7 delivered last and 10 now gives 3.
          info->AccumulatedFrames = first ? 1 : static_cast<UINT>(index - *last_index_);
        }
        if (first || output.pointer_moves) {
          info->LastMouseUpdateTime.QuadPart = performance_ticks(display::refresh_time(presentation.epoch, index, output.mode));
          info->PointerPosition.Position.x = output.pointer_moves ? display::pointer_x_at(output, index) : output.pointer_x;
          info->PointerPosition.Position.y = output.pointer_moves ? display::pointer_y_at(output, index) : output.pointer_y;
          info->PointerPosition.Visible = output.pointer_visible;
        }
        if (first || shape.bytes != sent_shape_.bytes) {
          info->PointerShapeBufferSize = static_cast<UINT>(shape.bytes.size());
          // A zero mouse time means no pointer update, so a shape change on a resting pointer
          // needs a time and a position of its own.
          if (!info->LastMouseUpdateTime.QuadPart) {
            info->LastMouseUpdateTime.QuadPart = performance_ticks(clock::now());
            info->PointerPosition.Position.x = output.pointer_x;
            info->PointerPosition.Position.y = output.pointer_y;
            info->PointerPosition.Visible = output.pointer_visible;
          }
          sent_shape_ = std::move(shape);
        }
        info->ProtectedContentMaskedOut = output.protected_content;
        auto format = frame_format(output);
        // The picture's bytes go into the texture unconverted, so the pixel sizes must agree: an
        // 8-byte picture cannot be delivered as 4-byte B8G8R8A8. Leaving here sets neither
        // last_index_ nor frame_held_, so there is no frame to release.
        if (d3d11::bytes_per_pixel(format) != display::bytes_per_pixel(presentation.format)) {
          return DXGI_ERROR_ACCESS_LOST;
        }
        ID3D11Texture2D *texture = d3d11::make_desktop_texture(device_, presentation.width, presentation.height, format, presentation.picture);
        *resource = static_cast<IDXGIResource *>(static_cast<d3d11::texture_t *>(texture));
        last_index_ = index;
        frame_held_ = true;
        record([](recorded_t &recorded) {
          ++recorded.frames_acquired;
        });
        return S_OK;
      }

      d3d11::device_t *device_;
      std::u16string device_name_;
      std::vector<DXGI_FORMAT> formats_;
      // Refresh index of the last delivered frame; empty until the first one.
      std::optional<std::uint64_t> last_index_;
      pointer_shape_t sent_shape_ {0, 0, 0, 0, {}};
      bool frame_held_ = false;
    };
  }  // namespace

  IDXGIOutputDuplication *make_duplication(d3d11::device_t *device, std::u16string device_name, std::vector<DXGI_FORMAT> formats) {
    return new duplication_object_t {device, std::move(device_name), std::move(formats)};
  }
}  // namespace winsim::dxgi
