/**
 * @file src/platform/windows/capture/output_duplication.cpp
 * @brief One desktop duplication: opening it, acquiring frames with a
 *        timeout, releasing each exactly once, and mapping DXGI's results.
 */
#include "src/platform/windows/capture/display.h"
#include "src/platform/windows/capture/dxgi_constants.h"

#include <cmath>
#include <iomanip>

#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/system/misc.h"

namespace platf::dxgi {
  namespace {
    using namespace std::chrono_literals;

    // Protected content can be flagged on frame after frame; the interval keeps that from flooding
    // the log.
    constexpr auto protected_content_warning_interval = 10s;

    /** Opens the duplication in two attempts, 200 ms apart, each on the current input desktop. */
    template <class Duplicate>
    HRESULT duplicate_with_retry(Duplicate duplicate) {
      HRESULT status = E_FAIL;
      for (int attempt = 0; attempt < 2; ++attempt) {
        // Duplication needs the calling thread to be attached to the current input desktop. That
        // desktop can change between attempts, for example when a secure prompt appears, so the
        // thread is attached anew each time.
        sync_thread_to_input_desktop();
        status = duplicate();
        if (SUCCEEDED(status)) {
          return status;
        }
        Sleep(duplication_retry_sleep_ms);
      }
      return status;
    }
  }  // namespace

  output_duplication_t::~output_duplication_t() {
    // The body runs before the members are destroyed, so `dup` is still valid here. If init never
    // succeeded there is no frame and the call does nothing.
    release_frame();
  }

  int output_duplication_t::init(display_base_t *display, const ::video::config_t &config) {
    (void) config;
    // DuplicateOutput1 may deliver any of the offered formats, so no format is recorded here. The
    // one in the duplication's description is only logged.
    display->capture_format = DXGI_FORMAT_UNKNOWN;

    IDXGIOutput5 *output5_p;
    if (SUCCEEDED(display->output->QueryInterface(IID_IDXGIOutput5, reinterpret_cast<void **>(&output5_p)))) {
      // Takes over the reference from QueryInterface, so every return below releases it.
      output5_t output5 {output5_p};
      auto formats = display->get_supported_capture_formats();
      // An empty list ends init at once; the older DuplicateOutput call is not tried instead.
      if (formats.empty()) {
        BOOST_LOG(warning) << "No compatible capture formats for this encoder";
        return -1;
      }
      auto status = duplicate_with_retry([&] {
        IDXGIOutputDuplication *dup_p = nullptr;
        auto result = output5->DuplicateOutput1(display->device.get(), 0, static_cast<UINT>(formats.size()), formats.data(), &dup_p);
        // Captured by reference, so each attempt replaces the member. A failed attempt leaves it
        // null and never stores an undefined pointer.
        dup.reset(SUCCEEDED(result) ? dup_p : nullptr);
        return result;
      });
      if (FAILED(status)) {
        BOOST_LOG(warning) << "DuplicateOutput1 Failed [" << util::hex(status) << ']';
        return -1;
      }
    }
    else {
      BOOST_LOG(warning) << "IDXGIOutput5 is not supported by your OS. Capture performance may be reduced.";
      IDXGIOutput1 *output1_p;
      if (FAILED(display->output->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void **>(&output1_p)))) {
        BOOST_LOG(error) << "Failed to query IDXGIOutput1 from the output";
        return -1;
      }
      output1_t output1 {output1_p};
      auto status = duplicate_with_retry([&] {
        IDXGIOutputDuplication *dup_p = nullptr;
        // This older call takes no format list, so the supported formats are not consulted on this
        // path.
        auto result = output1->DuplicateOutput(display->device.get(), &dup_p);
        dup.reset(SUCCEEDED(result) ? dup_p : nullptr);
        return result;
      });
      if (FAILED(status)) {
        BOOST_LOG(error) << "DuplicateOutput Failed [" << util::hex(status) << ']';
        return -1;
      }
    }

    DXGI_OUTDUPL_DESC dup_desc;
    dup->GetDesc(&dup_desc);
    // The rate is a fraction: 60000/1001 gives about 59.94. A zero denominator yields infinity or
    // NaN in floating point instead of a trap, and the rounding step further down handles that.
    auto refresh = static_cast<double>(dup_desc.ModeDesc.RefreshRate.Numerator) / dup_desc.ModeDesc.RefreshRate.Denominator;
    BOOST_LOG(info) << "Desktop resolution [" << dup_desc.ModeDesc.Width << 'x' << dup_desc.ModeDesc.Height << ']';
    BOOST_LOG(info) << "Desktop format [" << dxgi_format_to_string(dup_desc.ModeDesc.Format) << ']';
    BOOST_LOG(info) << "Display refresh rate [" << refresh << "Hz]";

    display->refresh_rate = {dup_desc.ModeDesc.RefreshRate.Numerator, dup_desc.ModeDesc.RefreshRate.Denominator};
    // A numerator of 0 means no exact rate was given, and the log falls back to the whole number
    // in client_fps.
    if (display->client_fps_exact.numerator != 0) {
      auto exact = static_cast<double>(display->client_fps_exact.numerator) / display->client_fps_exact.denominator;
      BOOST_LOG(info) << "Requested frame rate [" << display->client_fps_exact.numerator << '/' << display->client_fps_exact.denominator << " exactly " << exact << " fps]";
    }
    else {
      BOOST_LOG(info) << "Requested frame rate [" << display->client_fps << "fps]";
    }
    // 59.94 rounds to 60. A rate that is not finite becomes 0, because lround has no defined
    // result for it.
    display->refresh_rate_whole = std::isfinite(refresh) ? static_cast<std::uint32_t>(std::lround(refresh)) : 0;
    return 0;
  }

  capture_result_e output_duplication_t::release_frame() {
    if (!has_frame) {
      return capture_result_e::ok;
    }
    auto status = dup->ReleaseFrame();
    // Cleared before the status is looked at, so a failed release is not tried again by the next
    // call or the destructor.
    has_frame = false;
    switch (status) {
      case S_OK:
        return capture_result_e::ok;
      // Access is lost when, for example, the display mode or desktop changes. The duplication is
      // then useless and has to be opened again.
      case DXGI_ERROR_ACCESS_LOST:
        return capture_result_e::reinit;
      // The frame is not held, which is the state the caller wanted, so this counts as success.
      case DXGI_ERROR_INVALID_CALL:
        BOOST_LOG(warning) << "Duplication frame already released";
        return capture_result_e::ok;
      default:
        BOOST_LOG(error) << "Error while releasing duplication frame [" << util::hex(status) << ']';
        return capture_result_e::error;
    }
  }

  capture_result_e output_duplication_t::next_frame(DXGI_OUTDUPL_FRAME_INFO &frame_info, std::chrono::milliseconds timeout, resource_t::pointer *res_p) {
    // DXGI refuses to acquire a frame while the previous one is held, so the release comes first.
    // Its failure is passed on without acquiring, and the previous frame's image must not be used
    // after this call.
    auto released = release_frame();
    if (released != capture_result_e::ok) {
      return released;
    }
    auto status = dup->AcquireNextFrame(static_cast<UINT>(timeout.count()), &frame_info, res_p);
    switch (status) {
      case S_OK:
        if (frame_info.ProtectedContentMaskedOut) {
          auto now = host_clock::now();
          // A default time point marks that no warning was given yet. Without this test the first
          // warning could be held back while the steady clock itself still reads less than 10
          // seconds.
          auto never_warned = last_protected_content_warning_time == std::chrono::steady_clock::time_point {};
          if (never_warned || now - last_protected_content_warning_time >= protected_content_warning_interval) {
            BOOST_LOG(warning) << "Windows is currently blocking DRM-protected content from capture. You may see black regions where this content would be.";
            last_protected_content_warning_time = now;
          }
        }
        // Set only on success. After a timeout or an error there is nothing to release, and the
        // next call goes straight to acquiring.
        has_frame = true;
        return capture_result_e::ok;
      case DXGI_ERROR_WAIT_TIMEOUT:
        return capture_result_e::timeout;
      // WAIT_ABANDONED is a small positive number that SUCCEEDED() would accept, so results are
      // matched by value. All three mean this duplication can no longer deliver frames and must be
      // reopened.
      case WAIT_ABANDONED:
      case DXGI_ERROR_ACCESS_LOST:
      case DXGI_ERROR_ACCESS_DENIED:
        return capture_result_e::reinit;
      default:
        BOOST_LOG(error) << "Couldn't acquire next frame [" << util::hex(status) << ']';
        return capture_result_e::error;
    }
  }
}  // namespace platf::dxgi
