/**
 * @file src/platform/net_address.cpp
 * @brief Address bytes from the address library's values.
 */
#include "src/platform/net_address.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace platf {
  bool raw_address_t::is_v4_mapped() const {
    return v6 && std::all_of(bytes.begin(), bytes.begin() + 10, [](auto byte) {
      return byte == 0;
    }) && bytes[10] == 0xFF && bytes[11] == 0xFF;
  }

  raw_address_t to_raw_address(const boost::asio::ip::address &address) {
    raw_address_t raw;
    if (address.is_v4()) {
      const auto v4 = address.to_v4().to_bytes();
      // The twelve bytes after these stay zero, as do `v6` and `scope_id`.
      std::copy(v4.begin(), v4.end(), raw.bytes.begin());
      return raw;
    }
    // An IPv4-mapped address comes this way too and keeps its 16-byte form.
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    raw.v6 = true;
    std::copy(bytes.begin(), bytes.end(), raw.bytes.begin());
    raw.scope_id = static_cast<std::uint32_t>(v6.scope_id());
    return raw;
  }
}  // namespace platf
