/**
 * @file src/platform/windows/net/socket_destination.h
 * @brief A datagram's destination as the Windows socket calls take it.
 */
#pragma once

#include <cstdint>

#include <winsock2.h>
#include <ws2ipdef.h>

#include "src/platform/net_address.h"

namespace platf {
  /** An IPv4 or IPv6 socket address record and the length of the one in use. */
  struct socket_destination_t {
    union {
      SOCKADDR_IN v4;
      SOCKADDR_IN6 v6;
    } address {};

    int length = 0;
  };

  socket_destination_t make_socket_destination(const raw_address_t &raw, std::uint16_t port);
}  // namespace platf
