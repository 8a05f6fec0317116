/**
 * @file winsim/src/net/ip_text.cpp
 * @brief IP address texts through the C library's inet_ntop and inet_pton.
 */
#include "net/ip_text.h"

#include <charconv>

#include <arpa/inet.h>

namespace winsim::net {

  // Converts IP addresses between bytes and numeric text with the C library; an empty result means
  // failure.
  std::string format_ip(bool v6, const void *bytes) {
    char text[INET6_ADDRSTRLEN] {};
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof(text))) {
      return {};
    }
    return text;
  }

  std::optional<ip_address_t> parse_ip(const std::string &text) {
    ip_address_t address;
    if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
      return address;
    }

    auto percent = text.find('%');
    // Without a '%', find gives npos and substr keeps the whole text.
    auto host = text.substr(0, percent);
    address.v6 = true;
    if (inet_pton(AF_INET6, host.c_str(), address.bytes.data()) != 1) {
      return std::nullopt;
    }
    if (percent != std::string::npos) {
      auto scope = std::string_view {text}.substr(percent + 1);
      auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), address.scope_id);
      // The scope must be digits to its end: "fe80::1%3" gives scope 3, while "%eth0", "%3x" and a
      // bare "%" are rejected.
      if (error != std::errc {} || end != scope.data() + scope.size()) {
        return std::nullopt;
      }
    }
    return address;
  }

}  // namespace winsim::net
