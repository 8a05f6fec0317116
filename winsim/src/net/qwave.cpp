/**
 * @file winsim/src/net/qwave.cpp
 * @brief The simulated "qwave.dll": a QoS handle and recorded flows.
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/failures.h"

#include <errhandlingapi.h>
#include <qos2.h>
#include <ws2ipdef.h>
#include <winsim/modules.h>
#include <winsim/qos.h>

namespace {
  // Simulates the QoS library: it hands out one handle and records flows that tests can read back.
  // Installing registers the functions as exports of a simulated module. Creating a handle, adding
  // a flow and removing one share a model behind a mutex, and each asks for a planned failure
  // before it checks its arguments. A reset empties the model and starts the flow ids again.
  void forget_flows();

  struct qwave_model_t {
    std::mutex mutex;
    std::vector<winsim::qos::flow_t> flows;
    int create_handle_calls = 0;
    // Starts at 1 because add_socket_to_flow reads 0 as a request for a new flow.
    QOS_FLOWID next_flow_id = 1;

    qwave_model_t() {
      winsim::core::register_reset(forget_flows);
    }
  };

  qwave_model_t &qwave_model() {
    static qwave_model_t model;
    return model;
  }

  void forget_flows() {
    auto &model = qwave_model();
    std::lock_guard lock {model.mutex};
    model.flows.clear();
    model.create_handle_calls = 0;
    model.next_flow_id = 1;
  }

  /** The one handle the model gives out; its value only has to be non-null. */
  HANDLE qos_handle() {
    static int anchor;
    return &anchor;
  }

  BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
  }

  BOOL WINAPI create_handle(PQOS_VERSION version, PHANDLE handle) {
    {
      auto &model = qwave_model();
      std::lock_guard lock {model.mutex};
      // Counted before anything can fail, so the total includes failed calls. The inner scope
      // frees the mutex before take_failure runs.
      ++model.create_handle_calls;
    }
    if (const auto error = winsim::core::take_failure("QOSCreateHandle")) {
      return fail(error);
    }
    if (!version || !handle || version->MajorVersion != 1 || version->MinorVersion != 0) {
      return fail(ERROR_INVALID_PARAMETER);
    }
    *handle = qos_handle();
    return TRUE;
  }

  BOOL WINAPI add_socket_to_flow(HANDLE handle, SOCKET socket, PSOCKADDR destination, QOS_TRAFFIC_TYPE traffic_type, DWORD flags, PQOS_FLOWID flow_id) {
    if (const auto error = winsim::core::take_failure("QOSAddSocketToFlow")) {
      return fail(error);
    }
    // A non-zero flow id is refused, so a socket cannot join an existing flow.
    if (handle != qos_handle() || !destination || !flow_id || *flow_id != 0) {
      return fail(ERROR_INVALID_PARAMETER);
    }
    // The length follows from the family, as the caller passes none; anything but AF_INET6 is
    // copied as an IPv4 record.
    const std::size_t length = destination->sa_family == AF_INET6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(destination);
    auto &model = qwave_model();
    std::lock_guard lock {model.mutex};
    *flow_id = model.next_flow_id++;
    model.flows.push_back({*flow_id, socket, {bytes, bytes + length}, static_cast<int>(traffic_type), flags, false});
    return TRUE;
  }

  BOOL WINAPI remove_socket_from_flow(HANDLE handle, SOCKET, QOS_FLOWID flow_id, DWORD) {
    if (const auto error = winsim::core::take_failure("QOSRemoveSocketFromFlow")) {
      return fail(error);
    }
    auto &model = qwave_model();
    std::lock_guard lock {model.mutex};
    // A removed flow no longer matches, so removing it twice gives ERROR_NOT_FOUND, as a wrong
    // handle does.
    auto flow = std::find_if(model.flows.begin(), model.flows.end(), [&](const auto &each) {
      return each.flow_id == flow_id && !each.removed;
    });
    if (handle != qos_handle() || flow == model.flows.end()) {
      return fail(ERROR_NOT_FOUND);
    }
    // The entry stays in the list, so flows() still shows it.
    flow->removed = true;
    return TRUE;
  }
}  // namespace

namespace winsim::qos {
  void install_qwave(bool complete) {
    // Creates the model now, so that its reset is registered even if no export is called.
    qwave_model();
    modules::module_t module {"qwave.dll", {{"QOSCreateHandle", create_handle}, {"QOSAddSocketToFlow", add_socket_to_flow}}};
    // Without this export a test can cover a caller that finds it missing.
    if (complete) {
      module.exports.emplace_back("QOSRemoveSocketFromFlow", remove_socket_from_flow);
    }
    modules::install(std::move(module));
  }

  std::vector<flow_t> flows() {
    auto &model = qwave_model();
    std::lock_guard lock {model.mutex};
    return model.flows;
  }

  int create_handle_calls() {
    auto &model = qwave_model();
    std::lock_guard lock {model.mutex};
    return model.create_handle_calls;
  }
}  // namespace winsim::qos
