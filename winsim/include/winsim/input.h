/**
 * @file winsim/include/winsim/input.h
 * @brief Test control of the input families: the user32 module with or
 *        without synthetic pointer input, and the ViGEmBus driver.
 *
 * `winsim::reset_all` puts the bus back (installed, no client connected);
 * user32 goes with the other simulated modules.
 */
#pragma once

namespace winsim::input {

  /// Installs "user32.dll" as a resident simulated module (found by
  /// GetModuleHandleA without a load), exporting the synthetic pointer entry
  /// points CreateSyntheticPointerDevice, InjectSyntheticPointerInput and
  /// DestroySyntheticPointerDevice only when `synthetic_pointer` is true.
  /// The entry points create no device yet: each fails with
  /// ERROR_CALL_NOT_IMPLEMENTED.
  void install_user32(bool synthetic_pointer);

  /// Installs (the default) or removes the ViGEmBus driver: vigem_connect
  /// answers VIGEM_ERROR_BUS_NOT_FOUND while it is removed.
  void set_vigem_bus_installed(bool installed);

  /// Bus clients connected and not yet disconnected.
  int vigem_connected_clients();

  /// Bus clients allocated and not yet freed.
  int vigem_allocated_clients();

}  // namespace winsim::input
