/**
 * @file src/platform/windows/host_tuning.h
 * @brief Tuning Windows for low latency while a stream runs, and undoing
 *        it; precise sleeping and time stamps for pacing: a high-resolution
 *        waitable timer and the performance counter.
 *
 * The tuning (host_tuning.cpp) drives the NVIDIA profiles and so lives in
 * the platform services library; the timers (host_tuning_timers.cpp) serve
 * display capture and packet pacing from the platform library below it.
 */
#pragma once

#include <cstdint>
#include <memory>

#include <windows.h>

namespace platf {
  /**
   * For the first stream: MMCSS for the window manager, the finest timer
   * resolution, high process priority, the NVIDIA profile settings, WLAN
   * low-latency mode and, without a mouse, Mouse Keys. Called in pairs with
   * `on_streaming_stop`, never overlapping it.
   */
  void on_streaming_start();

  /** After the last stream: everything `on_streaming_start` changed goes back, but the NVIDIA settings. */
  void on_streaming_stop();

  /**
   * Turns Mouse Keys on when no mouse is present, so that Windows draws a
   * cursor; the user's settings are kept for the stop. Safe from any thread.
   */
  void force_mouse_keys();

  /** Resolves the WLAN API once per process; without it WLAN tuning stays off. */
  void load_wlanapi();

  /** A sleep on a waitable timer; owned by one thread at a time. */
  class high_precision_timer {
  public:
    virtual ~high_precision_timer() = default;

    /** Sleeps `duration_ns` (0 to 5 s); other values, or a timer without handle, log an error and return at once. */
    virtual void sleep_for(std::int64_t duration_ns) = 0;

    /** True when the timer can sleep. */
    virtual bool is_valid() const = 0;
  };

  class win32_high_precision_timer: public high_precision_timer {
  public:
    win32_high_precision_timer();
    ~win32_high_precision_timer() override;
    win32_high_precision_timer(const win32_high_precision_timer &) = delete;
    win32_high_precision_timer &operator=(const win32_high_precision_timer &) = delete;

    void sleep_for(std::int64_t duration_ns) override;
    bool is_valid() const override;

  private:
    HANDLE timer = nullptr;
  };

  /** A timer, high-resolution where the system offers it; check `is_valid`. Never empty. */
  std::unique_ptr<high_precision_timer> make_precise_timer();

  /** The current performance-counter value; 0 when it cannot be read. */
  std::int64_t perf_counter();

  /** Nanoseconds from counter reading `b` to reading `a`; 0 when the frequency is unknown. */
  std::int64_t perf_counter_delta_ns(std::int64_t a, std::int64_t b);
}  // namespace platf
