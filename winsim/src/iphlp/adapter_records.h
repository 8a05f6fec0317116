/**
 * @file winsim/src/iphlp/adapter_records.h
 * @brief Network adapters as the IP helper model keeps them, free of any
 *        socket header (see net/ip_text.h).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/ip_text.h"

namespace winsim::iphlp {

  struct adapter_record_t {
    std::string name;
    std::vector<std::uint8_t> physical_address;  ///< empty for none
    std::vector<net::ip_address_t> unicast;
  };

  /// The machine's interfaces in the order Linux lists them; a loopback
  /// interface has no physical address, as on Windows.
  std::vector<adapter_record_t> machine_adapters();

}  // namespace winsim::iphlp
