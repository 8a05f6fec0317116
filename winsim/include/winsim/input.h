/**
 * @file winsim/include/winsim/input.h
 * @brief Test control of the input families: the user32 module with or
 *        without synthetic pointer input, and the ViGEmBus driver.
 *
 * `winsim::reset_all` puts the bus back (installed, no client connected);
 * user32 goes with the other simulated modules.
 *
 * `winsim::fail_next` takes "vigem_connect", "vigem_target_add",
 * "vigem_target_remove", "vigem_target_x360_update",
 * "vigem_target_ds4_update_ex", "vigem_target_x360_register_notification"
 * and "vigem_target_ds4_register_notification" with a VIGEM_ERROR value,
 * which the call then returns without effect.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>
#include <winuser.h>

namespace winsim::input {

  /// Installs "user32.dll" as a resident simulated module (found by
  /// GetModuleHandleA without a load), exporting the synthetic pointer entry
  /// points CreateSyntheticPointerDevice, InjectSyntheticPointerInput and
  /// DestroySyntheticPointerDevice only when `synthetic_pointer` is true.
  /// Devices are created for PT_TOUCH (up to 256 contacts) and PT_PEN (one);
  /// `winsim::fail_next("CreateSyntheticPointerDevice", error)` and
  /// `winsim::fail_next("InjectSyntheticPointerInput", error)` make the
  /// next calls fail with that last error.
  void install_user32(bool synthetic_pointer);

  /// One synthetic pointer device and every array injected through it.
  struct synthetic_pointer_device_t {
    int serial;  ///< 1, 2, ... in creation order since the last reset
    POINTER_INPUT_TYPE type;
    ULONG max_count;
    bool destroyed;
    std::vector<std::vector<POINTER_TYPE_INFO>> injections;  ///< deep copies, oldest first
  };

  /// Every device created since the last `winsim::reset_all`, destroyed ones included.
  std::vector<synthetic_pointer_device_t> synthetic_pointer_devices();

  /// Injections refused (injected failures and bad arguments) since the last reset.
  int synthetic_pointer_failed_injections();

  /// Installs (the default) or removes the ViGEmBus driver: vigem_connect
  /// answers VIGEM_ERROR_BUS_NOT_FOUND while it is removed.
  void set_vigem_bus_installed(bool installed);

  /// Bus clients connected and not yet disconnected.
  int vigem_connected_clients();

  /// Bus clients allocated and not yet freed.
  int vigem_allocated_clients();

  /// One virtual controller, as the bus sees it.
  struct vigem_target_t {
    int serial;  ///< 1, 2, ... in allocation order, never reused
    int type;  ///< 0 Xbox 360, 2 DualShock 4
    bool attached;
    bool notification_registered;
    /// Every report accepted, oldest first: 12 bytes for an Xbox 360
    /// controller, 63 for a DualShock 4.
    std::vector<std::vector<std::uint8_t>> reports;
  };

  /// The controllers allocated and not yet freed, in allocation order.
  std::vector<vigem_target_t> vigem_targets();

  /// Runs the Xbox 360 notification registered for a controller on a thread
  /// of its own, as the library does, and returns after the callback; false
  /// when the controller has none.
  bool vigem_notify_x360(int serial, std::uint8_t large_motor, std::uint8_t small_motor, std::uint8_t led_number);

  /// The same for a DualShock 4's rumble and light bar.
  bool vigem_notify_ds4(int serial, std::uint8_t large_motor, std::uint8_t small_motor, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace winsim::input
