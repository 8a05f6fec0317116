/**
 * @file winsim/include/winsim/qos.h
 * @brief Test control of the simulated qWAVE service ("qwave.dll").
 *
 * The module is not there until a test installs it, as on a Windows edition
 * without qWAVE. Installed, QOSCreateHandle gives a handle, and
 * QOSAddSocketToFlow and QOSRemoveSocketFromFlow record flows. Their
 * failures come from `winsim::fail_next` with the function's name and a
 * Win32 error. `winsim::reset_all` uninstalls the module and forgets the
 * flows.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace winsim::qos {

  /// Installs "qwave.dll"; without `complete` it lacks QOSRemoveSocketFromFlow.
  void install_qwave(bool complete = true);

  /// One flow as QOSAddSocketToFlow received it.
  struct flow_t {
    std::uint32_t flow_id;
    std::uintptr_t socket;
    std::vector<std::uint8_t> destination;  ///< the 16- or 28-byte record, by its family
    int traffic_type;
    std::uint32_t flags;
    bool removed;
  };

  /// Flows added since the last reset, in order.
  std::vector<flow_t> flows();

  /// QOSCreateHandle calls since the last reset.
  int create_handle_calls();

}  // namespace winsim::qos
