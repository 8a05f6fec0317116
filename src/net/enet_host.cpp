/**
 * @file src/net/enet_host.cpp
 * @brief The ENet host of the control stream.
 */
#include <mutex>

#include <enet/enet.h>

#include "src/core/logging.h"
#include "src/net/network.h"

namespace net {
  namespace {
    /**
     * Type of service byte of control datagrams: DSCP 56 (class selector 7),
     * the class Windows' QoS service gives control traffic, in the upper six
     * bits.
     */
    constexpr int control_type_of_service = 56 << 2;

    void initialize_enet_once() {
      static std::once_flag initialized;
      std::call_once(initialized, [] {
        enet_initialize();
      });
    }

    /** The any-address or an IPv4 bind address; ENet cannot bind IPv6. */
    std::string ipv4_bind_address(af_e family) {
      if (family == af_e::BOTH) {
        static std::once_flag announced;
        std::call_once(announced, [] {
          BOOST_LOG(info) << "The control stream listens on IPv4 only; \"address_family\" both applies to HTTP, HTTPS and RTSP";
        });
        auto text = get_bind_address(af_e::BOTH);
        return text == af_to_any_address_string(af_e::BOTH) ? std::string {af_to_any_address_string(af_e::IPV4)} : text;
      }
      return get_bind_address(family);
    }

    void mark_control_traffic(ENetHost *host) {
      const int type_of_service = control_type_of_service;
      if (setsockopt(host->socket, IPPROTO_IP, IP_TOS, reinterpret_cast<const char *>(&type_of_service), sizeof(type_of_service)) != 0) {
        BOOST_LOG(warning) << "Couldn't mark control stream datagrams for quality of service";
      }
    }
  }  // namespace

  void destroy_host(ENetHost *host) {
    if (host == nullptr) {
      return;
    }
    for (auto *peer = host->peers; peer < host->peers + host->peerCount; ++peer) {
      enet_peer_disconnect_now(peer, 0);
    }
    enet_host_destroy(host);
  }

  host_t create_host(af_e family, ENetAddress &address, std::uint16_t port) {
    initialize_enet_once();
    const auto bind_address = ipv4_bind_address(family);
    address.host = ENET_HOST_ANY;
    if (enet_address_set_host(&address, bind_address.c_str()) != 0) {
      BOOST_LOG(warning) << "Control stream bind address [" << bind_address << "] is not an IPv4 address; listening on every IPv4 address";
      address.host = ENET_HOST_ANY;
    }
    address.port = port;
    host_t host {enet_host_create(&address, 128, 0, 0, 0)};
    if (!host) {
      return host;
    }
    mark_control_traffic(host.get());
    return host;
  }
}  // namespace net
