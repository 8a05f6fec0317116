/**
 * @file winsim/src/net/linux_udp.h
 * @brief Datagram sends and connects through Linux's socket calls, for the
 *        Windows Sockets model; no socket header of either side is seen here.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/ip_text.h"

namespace winsim::net {

  struct byte_piece_t {
    const void *data;
    std::size_t size;
  };

  struct udp_send_t {
    ip_address_t destination;
    std::uint16_t port = 0;  ///< host order
    std::vector<byte_piece_t> pieces;
    std::optional<ip_address_t> source;
    std::uint16_t segment_size = 0;  ///< 0: one datagram
  };

  /// sendmsg on `descriptor`; 0 with the bytes sent, or the errno.
  int linux_send(int descriptor, const udp_send_t &send, std::size_t &bytes_sent);

  /// connect to `destination`:`port`, or dissolve the association when no destination is given; 0 or the errno.
  int linux_connect(int descriptor, const std::optional<ip_address_t> &destination, std::uint16_t port);

  /// The Windows Sockets error for an errno of these calls.
  int wsa_error_of(int linux_error);

}  // namespace winsim::net
