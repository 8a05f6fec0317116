/**
 * @file winsim/include/winsim/net.h
 * @brief Test control of the network identity the substitute reports.
 *
 * `winsim::reset_all` makes GetHostNameW report the machine's own name
 * again; `winsim::fail_next("GetHostNameW", wsa_error)` makes it fail with
 * that Windows Sockets error.
 */
#pragma once

#include <string>

namespace winsim::net {

  /// Makes GetHostNameW report this UTF-8 name instead of the machine's.
  void set_host_name(std::string name);

}  // namespace winsim::net
