/**
 * @file winsim/src/net/ip_text.h
 * @brief IP addresses as numeric text, through the C library, for the
 *        families that use Windows' socket records.
 *
 * Neither this header nor its callers see a socket header: the Linux ones
 * and the substitute's number the address families differently.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace winsim::net {

  struct ip_address_t {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes {};  ///< network order; IPv4 in the first 4
    std::uint32_t scope_id = 0;  ///< IPv6 only
  };

  /// The numeric text of 4 (IPv4) or 16 (IPv6) bytes in network order.
  std::string format_ip(bool v6, const void *bytes);

  /// An IPv4 or IPv6 text, IPv6 with an optional numeric "%scope".
  std::optional<ip_address_t> parse_ip(const std::string &text);

}  // namespace winsim::net
