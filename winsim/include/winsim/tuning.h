/**
 * @file winsim/include/winsim/tuning.h
 * @brief Test control of what the host tunes while streaming: the system
 *        timer resolution (ntdll) and the multimedia timer period, the
 *        window manager's MMCSS switch, the process priority class, Mouse
 *        Keys with the presence of a mouse, and the WLAN API module.
 *
 * Default scene: timer resolution 15.625 ms (coarsest 156250, finest 5000,
 * in 100 ns), no timer period held, MMCSS off, normal priority, a mouse
 * present, Mouse Keys off (flags MKF_AVAILABLE, speed 40, time 1000), and
 * no "wlanapi.dll". NtQueryTimerResolution and NtSetTimerResolution fail
 * with a negative status through `winsim::fail_next(name, status)`;
 * SystemParametersInfoW as "SystemParametersInfoW(SPI_GETMOUSEKEYS)" or
 * "SystemParametersInfoW(SPI_SETMOUSEKEYS)". `winsim::reset_all` restores
 * the default scene.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>
#include <winuser.h>

namespace winsim::tuning {

  /// The timer resolution now, in 100 ns units.
  std::uint32_t timer_resolution();

  /// timeBeginPeriod(1) calls not yet ended.
  int time_periods_held();

  bool mmcss_enabled();

  DWORD priority_class();

  void set_mouse_present(bool present);

  /// The Mouse Keys settings as SystemParametersInfoW holds them.
  MOUSEKEYS mouse_keys();
  void set_mouse_keys(const MOUSEKEYS &settings);

  /// Interface states of the WLAN adapters (WLAN_INTERFACE_STATE values).
  struct wlan_adapter_t {
    int state;
  };

  /// Installs "wlanapi.dll" with these adapters; `complete` false leaves
  /// out the WlanSetInterface export.
  void install_wlan(std::vector<wlan_adapter_t> adapters, bool complete = true);

  /// WLAN client handles open now.
  int wlan_open_handles();

  /// Adapters (by list index) whose media streaming mode is on through a
  /// handle still open: the mode ends when the handle that set it closes.
  std::vector<int> wlan_streaming_adapters();

}  // namespace winsim::tuning
