/**
 * @file winsim/include/winsim/iphlp.h
 * @brief Test control of the IP helper.
 *
 * `winsim::reset_all` makes GetAdaptersAddresses and GetTcpTable report the
 * machine's own adapters and table again.
 *
 * `winsim::fail_next` makes GetAdaptersAddresses and GetTcpTable return the
 * given Win32 error, after checking their arguments.
 */
#pragma once

#include <cstdint>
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

  /// A connection as GetTcpTable reports it; addresses are numeric IPv4 texts.
  struct tcp_row_t {
    DWORD state;  ///< a MIB_TCP_STATE_ value
    std::string local_address;
    std::uint16_t local_port;
    std::string remote_address = "0.0.0.0";
    std::uint16_t remote_port = 0;
  };

  /// GetTcpTable reports these rows instead of the machine's table, until
  /// `winsim::reset_all`. A text that is no IPv4 address throws std::invalid_argument.
  void set_tcp_rows(const std::vector<tcp_row_t> &rows);

}  // namespace winsim::iphlp
