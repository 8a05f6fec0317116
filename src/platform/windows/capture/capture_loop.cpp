/**
 * @file src/platform/windows/capture/capture_loop.cpp
 * @brief The paced capture loop of every Windows display: frames are taken
 *        at exact multiples of the frame interval after an anchor frame.
 */
#include "src/platform/windows/capture/display.h"

#include "src/core/host_clock.h"
#include "src/core/logging.h"

namespace platf::dxgi {
  namespace {
    using namespace std::chrono_literals;

    // Limits how long a still screen can hold up the loop, so push_image_cb is still called
    // regularly and can ask for a stop.
    constexpr std::chrono::milliseconds blocking_snapshot_timeout = 200ms;
    constexpr std::uint32_t idle_sleep_ms = 10;
    constexpr double closest_rate_ratio = 0.99;

    /** Keeps the displays on while capturing; back to normal on every way out. */
    class display_required_guard_t {
    public:
      display_required_guard_t() {
        // ES_CONTINUOUS makes the request last until it is replaced. The state belongs to the
        // calling thread, so the guard must be destroyed on the thread that created it.
        SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
      }

      ~display_required_guard_t() {
        SetThreadExecutionState(ES_CONTINUOUS);
      }

      display_required_guard_t(const display_required_guard_t &) = delete;
      display_required_guard_t &operator=(const display_required_guard_t &) = delete;
    };

    // Has no default case on purpose of the return below: a value outside the enumerators falls
    // through to false.
    bool is_known_status(capture_result_e status) {
      switch (status) {
        case capture_result_e::ok:
        case capture_result_e::reinit:
        case capture_result_e::timeout:
        case capture_result_e::interrupted:
        case capture_result_e::error:
          return true;
      }
      return false;
    }
  }  // namespace

  // An exact client rate wins outright. Otherwise the display's fractional rate is scaled towards
  // the client's whole one and used only if it lies just below it. Without an exact rate
  // client_fps must be at least 1, as it is a divisor here; capture checks that first.
  rational_t choose_capture_rate(std::int32_t client_fps, rational_t client_fps_exact, rational_t refresh_rate, std::uint32_t refresh_rate_whole) {
    if (client_fps_exact.numerator != 0) {
      return client_fps_exact;
    }
    auto client_rate = rational_t {static_cast<std::uint32_t>(client_fps), 1};
    // An integral or unknown display rate, or one that rounds to 0 Hz and
    // so cannot be scaled, leaves the client's rate.
    if (refresh_rate.denominator < 2 || refresh_rate_whole == 0) {
      return client_rate;
    }
    auto candidate = refresh_rate;
    auto fps = static_cast<std::uint32_t>(client_fps);
    // For a 60000/1001 display with a whole rate of 60, a client at 120 fps gives 120000/1001,
    // about 119.88.
    if (fps % refresh_rate_whole == 0) {
      candidate.numerator *= fps / refresh_rate_whole;
    }
    else if (refresh_rate_whole % fps == 0) {
      // On the same display a client at 30 fps gives 60000/2002, about 29.97, which is one frame
      // for every second refresh.
      candidate.denominator *= refresh_rate_whole / fps;
    }
    auto candidate_fps = static_cast<double>(candidate.numerator) / candidate.denominator;
    // 59.94 against 60 is a ratio of 0.999 and is taken. A client at 144 fps on that display is no
    // multiple, so the candidate stays 59.94, the ratio is about 0.42 and the client keeps 144. A
    // candidate at or above the client's rate is never used.
    if (client_fps > candidate_fps && candidate_fps / client_fps > closest_rate_ratio) {
      BOOST_LOG(info) << "Adjusted capture rate to " << candidate_fps << "fps to better match display";
      return candidate;
    }
    return client_rate;
  }

  // Computes from the anchor each time instead of adding intervals, so rounding does not build up.
  // At 60000/1001, frame 60 gives 60060 / 60000 = 1 second with remainder 60, which is 1,000,000
  // ns, so 1.001 s after the anchor.
  std::chrono::steady_clock::time_point frame_target(std::chrono::steady_clock::time_point group_start, std::uint32_t frames, rational_t rate) {
    auto elapsed = static_cast<std::uint64_t>(frames) * rate.denominator;
    auto seconds = static_cast<std::uint32_t>(elapsed / rate.numerator);
    // Splitting off the whole seconds keeps the later multiplication in 64 bits: the remainder is
    // below a 32-bit numerator, and that times 1,000,000,000 still fits.
    auto remainder = elapsed % rate.numerator;
    return group_start + std::chrono::seconds {seconds} + std::chrono::nanoseconds {remainder * 1'000'000'000 / rate.numerator};
  }

  // Alternates between two modes. Without a group it blocks for a new frame and makes it the
  // anchor; within a group it sleeps to the next target and polls without waiting. A missed target
  // or a poll without a frame ends the group, and the same pass goes on to the blocking mode.
  // show_cursor must not be null and is read anew for each snapshot.
  capture_result_e display_base_t::capture(const push_image_cb_t &push_image_cb, const pull_image_cb_t &pull_image_cb, std::atomic<bool> *show_cursor) {
    if (client_fps < 1 && client_fps_exact.numerator == 0) {
      BOOST_LOG(error) << "Refusing to capture at a client frame rate of " << client_fps << " fps";
      return capture_result_e::error;
    }
    auto rate = choose_capture_rate(client_fps, client_fps_exact, refresh_rate, refresh_rate_whole);

    display_required_guard_t display_required;
    sleep_overshoot.reset();

    std::optional<std::chrono::steady_clock::time_point> group_start;
    std::uint32_t group_frames = 0;
    auto end_group = [&] {
      group_start.reset();
      group_frames = 0;
    };

    for (;;) {
      // A factory goes stale when adapters or outputs change, so the caller has to set the display
      // up again.
      if (!factory->IsCurrent()) {
        return capture_result_e::reinit;
      }

      std::shared_ptr<platf::img_t> img_out;
      auto status = capture_result_e::ok;

      if (group_start) {
        auto target = frame_target(*group_start, group_frames, rate);
        auto wait = target - host_clock::now();
        // The target has already passed, so pacing restarts from a fresh frame instead of rushing
        // to catch up. The timeout status sends this pass on to the blocking snapshot.
        if (wait <= std::chrono::nanoseconds::zero()) {
          end_group();
          status = capture_result_e::timeout;
        }
        else {
          timer->sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
          sleep_overshoot.collect_and_log(std::chrono::duration<double, std::milli>(host_clock::now() - target).count());
          // The zero timeout only asks whether a frame is there now; waiting here would shift the
          // frame away from its target.
          status = snapshot(pull_image_cb, img_out, 0ms, *show_cursor);
          if (status == capture_result_e::ok && img_out) {
            ++group_frames;
          }
          else if (status == capture_result_e::ok || status == capture_result_e::timeout) {
            end_group();
          }
        }
      }

      // Covers the first pass, a missed target and an empty poll. A paced frame that was just
      // taken skips this, because its group is still open.
      if (status == capture_result_e::timeout || (status == capture_result_e::ok && !group_start)) {
        status = snapshot(pull_image_cb, img_out, blocking_snapshot_timeout, *show_cursor);
        if (status == capture_result_e::ok && img_out) {
          if (auto frame_time = img_out->frame_timestamp.load()) {
            // Anchoring at the frame's own timestamp, not at the time it was received, aligns
            // later targets with when the display presented it.
            group_start = frame_time;
          }
          else {
            BOOST_LOG(warning) << "snapshot() provided image without timestamp";
            group_start = host_clock::now();
          }
          // The anchor itself is frame 0, so the next target is one interval after it.
          group_frames = 1;
        }
        else if (status == capture_result_e::timeout) {
          // Outside the capture API, so the encode threads can use the device meanwhile.
          Sleep(idle_sleep_ms);
        }
      }

      switch (status) {
        case capture_result_e::reinit:
        case capture_result_e::error:
        case capture_result_e::interrupted:
          return status;
        case capture_result_e::timeout:
          // A false return is the callback's request to stop, which ends the capture as `ok` and
          // not as an error. The false argument says that no new frame was captured.
          if (!push_image_cb(std::move(img_out), false)) {
            return capture_result_e::ok;
          }
          break;
        case capture_result_e::ok:
          if (!push_image_cb(std::move(img_out), true)) {
            return capture_result_e::ok;
          }
          break;
      }
      // Known statuses have either returned or been pushed by now, so only a value outside the
      // enumeration stops here.
      if (!is_known_status(status)) {
        BOOST_LOG(error) << "Unrecognized capture status [" << static_cast<int>(status) << ']';
        return status;
      }

      // The snapshot is released after the push and before the next one is taken; a failure to
      // release ends the loop with that status.
      status = release_snapshot();
      if (status != capture_result_e::ok) {
        return status;
      }
    }
  }
}  // namespace platf::dxgi
