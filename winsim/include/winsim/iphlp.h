/**
 * @file winsim/include/winsim/iphlp.h
 * @brief Test control of the IP helper.
 *
 * `winsim::reset_all` makes GetAdaptersAddresses report the machine's own
 * adapters again.
 *
 * `winsim::fail_next` makes GetAdaptersAddresses and GetTcpTable return the
 * given Win32 error, after checking their arguments.
 */
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace winsim::iphlp {

  /// An adapter as GetAdaptersAddresses reports it.
  struct adapter_t {
    std::string name;
    std::vector<BYTE> physical_address;  ///< at most 8 bytes; empty for none (loopback)
    std::vector<std::string> unicast_addresses;  ///< numeric IPv4 or IPv6 texts
  };

  /// GetAdaptersAddresses reports these adapters instead of the machine's.
  void set_adapters(std::vector<adapter_t> adapters);

}  // namespace winsim::iphlp
