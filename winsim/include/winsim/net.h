/**
 * @file winsim/include/winsim/net.h
 * @brief Test control of the network identity the substitute reports.
 */
#pragma once

#include <string>

namespace winsim::net {

  /// Makes GetHostNameW report this UTF-8 name instead of the machine's.
  void set_host_name(std::string name);

  /// Makes GetHostNameW fail with this Windows Sockets error (0: succeed).
  void set_host_name_error(int wsa_error);

  /// The machine's own host name and no injected error again.
  void reset_host_name();

}  // namespace winsim::net
