/**
 * @file src/platform/windows/net/qos_flow.cpp
 * @brief DSCP tagging of a stream's traffic towards one client through the
 *        qWAVE service.
 */
#include "src/platform/windows/net/qos_flow.h"

#include <cstring>
#include <mutex>

#include <ws2tcpip.h>

#include "src/core/logging.h"
#include "src/platform/common.h"
#include "src/platform/net_address.h"
#include "src/platform/windows/net/socket_destination.h"

namespace platf {
  namespace {
    // Tags a stream's traffic to one client by adding the socket and destination to a qWAVE flow,
    // and hands back a guard that removes the flow. `load_qwave` opens the library once per
    // process; `attach_qos_flow` passes that result to `attach_qos_flow_with`, which picks the
    // traffic type and, for an IPv4-mapped client, connects the socket for the length of the call.
    // A missing library or handle leaves gaps in `qwave_t`, and attaching then yields an empty
    // guard. The guard refers to the `qwave_t` without copying it, so that object must outlive it.
    template <class Function>
    bool resolve(HMODULE module, const char *name, Function *&function) {
      function = reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(module, name)));
      return function != nullptr;
    }

    /**
     * Dissolves the connect() of the dual-stack workaround when it leaves:
     * qWAVE tags IPv4-mapped destinations only on a connected socket, and the
     * broadcast threads share the socket between clients.
     */
    class undo_qos_connect {
    public:
      explicit undo_qos_connect(std::uintptr_t native_socket):
          native_socket {native_socket} {
      }

      ~undo_qos_connect() {
        if (!connected) {
          return;
        }
        // Connecting a datagram socket to the all-zero address clears its peer, so it can again
        // send to and receive from several clients.
        SOCKADDR_IN6 unspecified {};
        unspecified.sin6_family = AF_INET6;
        if (connect(static_cast<SOCKET>(native_socket), reinterpret_cast<const sockaddr *>(&unspecified), sizeof(unspecified)) == SOCKET_ERROR) {
          BOOST_LOG(error) << "qWAVE dual-stack workaround failed: " << WSAGetLastError();
        }
      }

      // A copy would dissolve the connection a second time, possibly one made since for another
      // client.
      undo_qos_connect(const undo_qos_connect &) = delete;
      undo_qos_connect &operator=(const undo_qos_connect &) = delete;

      // Set only after connect() succeeded; while false, the destructor leaves the socket alone.
      bool connected = false;

    private:
      std::uintptr_t native_socket;
    };
  }  // namespace

  qwave_t open_qwave() {
    qwave_t qwave;
    qwave.module = LoadLibraryExA("qwave.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!qwave.module) {
      BOOST_LOG(debug) << "qwave.dll is not available on this OS";
      return qwave;
    }
    const bool found = resolve(qwave.module, "QOSCreateHandle", qwave.create_handle) &&
                       resolve(qwave.module, "QOSAddSocketToFlow", qwave.add_socket_to_flow) &&
                       resolve(qwave.module, "QOSRemoveSocketFromFlow", qwave.remove_socket_from_flow);
    if (!found) {
      BOOST_LOG(error) << "qwave.dll is missing exports?";
      FreeLibrary(qwave.module);
      // Returns a fresh, empty record, because pointers already resolved would lead into the
      // library just freed.
      return qwave_t {};
    }
    QOS_VERSION version {1, 0};
    if (!qwave.create_handle(&version, &qwave.handle)) {
      BOOST_LOG(warning) << "QOSCreateHandle() failed: " << GetLastError();
      // The library and functions are kept, but the null handle makes `attach_qos_flow_with`
      // return early.
      qwave.handle = nullptr;
    }
    return qwave;
  }

  const qwave_t &load_qwave() {
    static std::once_flag once;
    static qwave_t qwave;
    // Threads that arrive during the first load wait for it. Its outcome is final: a failed load
    // is not tried again. The static record also gives the guards a lasting object to refer to.
    std::call_once(once, [] {
      qwave = open_qwave();
    });
    return qwave;
  }

  qos_t::qos_t(const qwave_t &qwave, QOS_FLOWID flow_id):
      qwave {qwave},
      flow_id {flow_id} {
  }

  qos_t::~qos_t() {
    // Socket 0 removes the whole flow by its id, so the guard need not keep the socket.
    if (!qwave.remove_socket_from_flow(qwave.handle, 0, flow_id, 0)) {
      BOOST_LOG(warning) << "QOSRemoveSocketFromFlow() failed: " << GetLastError();
    }
  }

  std::unique_ptr<deinit_t> attach_qos_flow_with(const qwave_t &qwave, std::uintptr_t native_socket, const raw_address_t &address, std::uint16_t port, qos_traffic_e traffic) {
    // Testing one function is enough, since `open_qwave` returns either all three or none.
    if (!qwave.add_socket_to_flow || !qwave.handle) {
      return nullptr;
    }
    auto destination = make_socket_destination(address, port);
    // Declared before the connect so that each later return dissolves it, and only after the flow
    // call has run on the connected socket.
    undo_qos_connect connection {native_socket};
    if (address.is_v4_mapped()) {
      if (connect(static_cast<SOCKET>(native_socket), reinterpret_cast<const sockaddr *>(&destination.address), sizeof(SOCKADDR_IN6)) == SOCKET_ERROR) {
        // Not fatal: the flow is still attempted with the explicit destination.
        BOOST_LOG(error) << "qWAVE dual-stack workaround failed: " << WSAGetLastError();
      } else {
        BOOST_LOG(debug) << "Using qWAVE connect() workaround for QoS tagging";
        connection.connected = true;
      }
    }

    QOS_TRAFFIC_TYPE traffic_type;
    switch (traffic) {
      case qos_traffic_e::audio:
        traffic_type = QOSTrafficTypeVoice;
        break;
      case qos_traffic_e::video:
        traffic_type = QOSTrafficTypeAudioVideo;
        break;
      default:
        BOOST_LOG(error) << "Unknown traffic type: " << static_cast<int>(traffic);
        return nullptr;
    }

    // Has to be 0 on entry; that asks qWAVE for a new flow instead of joining an existing one.
    QOS_FLOWID flow_id = 0;
    if (!qwave.add_socket_to_flow(qwave.handle, static_cast<SOCKET>(native_socket), reinterpret_cast<PSOCKADDR>(&destination.address), traffic_type, QOS_NON_ADAPTIVE_FLOW, &flow_id)) {
      BOOST_LOG(warning) << "QOSAddSocketToFlow() failed: " << GetLastError();
      return nullptr;
    }
    return std::make_unique<qos_t>(qwave, flow_id);
  }

  std::unique_ptr<deinit_t> attach_qos_flow(std::uintptr_t native_socket, const boost::asio::ip::address &address, std::uint16_t port, qos_traffic_e traffic, bool data_tagging) {
    // Returning before `load_qwave` means that qWAVE is not even loaded for an untagged stream.
    if (!data_tagging) {
      return nullptr;
    }
    return attach_qos_flow_with(load_qwave(), native_socket, to_raw_address(address), port, traffic);
  }
}  // namespace platf
