/**
 * @file src/platform/windows/net/qos_flow.h
 * @brief The qWAVE entry points and the flow attachment behind
 *        `platf::attach_qos_flow`, apart so that every way of loading qWAVE
 *        can be exercised, not only the process's first.
 */
#pragma once

#include <cstdint>
#include <memory>

#include <winsock2.h>
#include <windows.h>
#include <qos2.h>

#include "src/platform/deinit.h"

namespace platf {
  enum class qos_traffic_e : int;
  struct raw_address_t;

  /** What `load_qwave` found: all three entry points and a handle, or gaps. */
  struct qwave_t {
    HMODULE module = nullptr;
    decltype(QOSCreateHandle) *create_handle = nullptr;
    decltype(QOSAddSocketToFlow) *add_socket_to_flow = nullptr;
    decltype(QOSRemoveSocketFromFlow) *remove_socket_from_flow = nullptr;
    HANDLE handle = nullptr;
  };

  /** Loads "qwave.dll" from the system folder and opens a QoS handle; gaps are logged. */
  qwave_t open_qwave();

  /** The process's qWAVE, loaded by the first call (once-flag). */
  const qwave_t &load_qwave();

  /**
   * @brief `platf::attach_qos_flow` against a given qWAVE: adds the socket's
   *        traffic to `address`:`port` to a new flow.
   * @return The flow's guard, or empty (logged).
   */
  std::unique_ptr<deinit_t> attach_qos_flow_with(const qwave_t &qwave, std::uintptr_t native_socket, const raw_address_t &address, std::uint16_t port, qos_traffic_e traffic);

  /** One attached flow; its destruction removes it. */
  class qos_t: public deinit_t {
  public:
    qos_t(const qwave_t &qwave, QOS_FLOWID flow_id);
    ~qos_t() override;

  private:
    const qwave_t &qwave;
    QOS_FLOWID flow_id;
  };
}  // namespace platf
