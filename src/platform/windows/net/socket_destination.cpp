/**
 * @file src/platform/windows/net/socket_destination.cpp
 * @brief A datagram's destination as the Windows socket calls take it.
 */
#include "src/platform/windows/net/socket_destination.h"

#include <cstring>

namespace platf {
  // Fills the IPv6 or the IPv4 member of the union, as `raw.v6` says, and records that structure's
  // size for the socket call. The port is converted to network byte order, while the address
  // bytes, 16 or the first 4, are copied unchanged.
  socket_destination_t make_socket_destination(const raw_address_t &raw, std::uint16_t port) {
    socket_destination_t destination;
    if (raw.v6) {
      destination.address.v6.sin6_family = AF_INET6;
      destination.address.v6.sin6_port = htons(port);
      std::memcpy(&destination.address.v6.sin6_addr, raw.bytes.data(), 16);
      destination.address.v6.sin6_scope_id = raw.scope_id;
      destination.length = sizeof(SOCKADDR_IN6);
      return destination;
    }
    destination.address.v4.sin_family = AF_INET;
    destination.address.v4.sin_port = htons(port);
    std::memcpy(&destination.address.v4.sin_addr, raw.bytes.data(), 4);
    destination.length = sizeof(SOCKADDR_IN);
    return destination;
  }
}  // namespace platf
