/**
 * @file src/platform/net_address.h
 * @brief An IP address as the bytes the platform's socket records take, so
 *        that code which speaks the platform's socket API needs no address
 *        library of its own.
 */
#pragma once

#include <array>
#include <cstdint>

namespace boost::asio::ip {
  class address;
}  // namespace boost::asio::ip

namespace platf {
  struct raw_address_t {
    bool v6 = false;
    /** Network order; an IPv4 address in the first 4 bytes. */
    std::array<std::uint8_t, 16> bytes {};
    /** IPv6 only. */
    std::uint32_t scope_id = 0;

    /** An IPv6 address of the form ::ffff:a.b.c.d. */
    bool is_v4_mapped() const;
  };

  raw_address_t to_raw_address(const boost::asio::ip::address &address);
}  // namespace platf
