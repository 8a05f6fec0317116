/**
 * @file winsim/include/winsim/winuhid.h
 * @brief Test control of the WinUHid driver and its client library: the
 *        virtual HID devices created, started, written to and destroyed.
 *
 * The library's four calls (<WinUHid.h>) are served by the substitute
 * itself, so a plug-in and the program that loads it see the same devices.
 * Failures of start and submit are injected with `winsim::fail_next`
 * ("WinUHidStartDevice", "WinUHidSubmitInputReport"); a create that fails
 * as without the driver comes from `set_driver_installed`.
 *
 * `winsim::reset_all` installs the driver again and forgets every device
 * record; devices still alive keep working. All functions are safe to call
 * from any thread.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

namespace winsim::winuhid {

  using report_t = std::vector<std::uint8_t>;

  /// One device as created, with what happened to it since.
  struct device_record_t {
    int event_mask = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t version_number = 0;
    std::vector<std::uint8_t> report_descriptor;
    GUID container_id {};
    bool has_instance_id = false;
    bool has_hardware_ids = false;
    /// The three report length overrides, as one would read them in order.
    std::uint8_t length_overrides[3] {};
    /// WinUHidStartDevice succeeded on it (it stays set once destroyed).
    bool started = false;
    bool started_with_callback = false;
    bool destroyed = false;
    /// Input reports written, in order.
    std::vector<report_t> reports;
  };

  /// Installs (the default) or removes the driver: without it
  /// WinUHidCreateDevice gives NULL with `missing_error` as last error.
  void set_driver_installed(bool installed, DWORD missing_error = ERROR_FILE_NOT_FOUND);

  /// Every device created since the last reset, in order of creation.
  std::vector<device_record_t> devices();

  /// Devices created and not yet destroyed.
  int live_devices();

  /// The reports written to any device since the last take (or reset), in
  /// order, and forgets them.
  std::vector<report_t> take_reports();

}  // namespace winsim::winuhid
