/**
 * @file winsim/include/winsim/display_config.h
 * @brief Test control of the display-configuration views of the display
 *        world (<winsim/display.h>): the Connecting and Configuring Displays
 *        calls, the Setup API's monitor interfaces with their "EDID" values,
 *        GDI's monitors, the system DPI and the Windows build.
 *
 * How the views read the world: every output is a display target
 * (`target_id`) with its monitor; an attached output is driven by its
 * `source_id`, whose GDI name is the output's `device_name`, with a source
 * mode at (`left`, `top`) of the output's width and height, and its `clones`
 * show the same source. A detached output is connected but off. Each target
 * can be driven by every source of its adapter.
 *
 * SetDisplayConfig implements these flag sets:
 * - SDC_VALIDATE | SDC_USE_DATABASE_CURRENT (0x4F) with no paths: 0;
 * - SDC_TOPOLOGY_SUPPLIED | SDC_APPLY (with SDC_ALLOW_PATH_ORDER_CHANGES,
 *   SDC_VIRTUAL_MODE_AWARE): modes come from the database of the requested
 *   grouping of targets (what an earlier SDC_SAVE_TO_DATABASE stored, or the
 *   current desktop); none there: ERROR_GEN_FAILURE;
 * - SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY [| SDC_SAVE_TO_DATABASE]
 *   [| SDC_ALLOW_CHANGES] (| SDC_VIRTUAL_MODE_AWARE): the paths and modes
 *   given. With SDC_ALLOW_CHANGES a path without a source mode gets the
 *   target's current (or first supported) mode right of the others, and a
 *   mode the monitor does not support becomes the nearest supported one;
 *   without it both are refused.
 * Refused with ERROR_INVALID_PARAMETER: a mode index out of range or of the
 * wrong kind, an unknown target or source, two clone groups on one source,
 * no active path. Paths not given (or not active) switch their targets off.
 *
 * Failures through `winsim::fail_next`: "GetDisplayConfigBufferSizes",
 * "QueryDisplayConfig" (ERROR_INSUFFICIENT_BUFFER stands for displays that
 * changed between the size call and the query), "SetDisplayConfig" and
 * "SetDisplayConfig(0x82A0)" for one flag set (upper-case hexadecimal),
 * "DisplayConfigGetDeviceInfo", "DisplayConfigSetDeviceInfo" and
 * "DisplayConfigSetDeviceInfo(<target id in decimal>)" for one target's
 * HDR switch, "GetMonitorInfoA", "SetupDiGetClassDevsW",
 * "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailW(size)"
 * and "SetupDiGetDeviceInstanceIdW(size)" (the size request fails with a
 * required size of 0), "SetupDiGetDeviceInterfaceDetailW",
 * "SetupDiGetDeviceInstanceIdW", "SetupDiGetDeviceInterfaceDetailW(size
 * succeeds)" and "SetupDiGetDeviceInstanceIdW(size succeeds)" (the size
 * request returns TRUE, whatever the code), "SetupDiOpenDevRegKey",
 * "RegQueryValueExW(size)", "RegQueryValueExW", "RegCloseKey",
 * "SetupDiDestroyDeviceInfoList".
 *
 * `winsim::reset_all` restores the defaults below and forgets the records.
 * All functions are safe to call from any thread.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

namespace winsim::display_config {

  /// One SetDisplayConfig call as it arrived, with its result.
  struct set_call_t {
    UINT32 flags = 0;
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    LONG result = 0;
  };

  /// Every SetDisplayConfig call since the last reset, in order.
  std::vector<set_call_t> set_calls();

  /// Number of GetDisplayConfigBufferSizes calls since the last reset.
  int buffer_size_calls();

  /// Header types of the DisplayConfigGetDeviceInfo and
  /// DisplayConfigSetDeviceInfo calls since the last reset, in order.
  std::vector<UINT32> device_info_calls();

  /// Number of SetupDiGetClassDevsW calls since the last reset.
  int setup_api_lookups();

  /// The next `count` SetDisplayConfig calls that would apply a valid
  /// configuration return 0 and change nothing.
  void ignore_next_sets(int count);

  /// The build of Windows 10.0 the system reports (default 26100).
  void set_windows_build(DWORD build);

  /// What GetDpiForSystem returns (default 96).
  void set_system_dpi(UINT dpi);

  /// Forgets every configuration SetDisplayConfig saved to the database.
  void clear_database();

}  // namespace winsim::display_config
