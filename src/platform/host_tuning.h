/**
 * @file src/platform/host_tuning.h
 * @brief Tuning the host for low latency while a stream runs, and undoing it.
 */
#pragma once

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
}  // namespace platf
