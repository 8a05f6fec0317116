/**
 * @file src/net/network.cpp
 * @brief Ports, address classes and address texts.
 */
#include "src/net/network.h"

#include <algorithm>
#include <array>
#include <span>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/system_error.hpp>

#include "src/config/config.h"
#include "src/core/logging.h"

namespace net {
  namespace {
    using boost::asio::ip::address;
    using boost::asio::ip::address_v4;
    using boost::asio::ip::address_v6;

    struct v4_range_t {
      address_v4 network;
      int prefix_length;
    };

    struct v6_range_t {
      address_v6 network;
      int prefix_length;
    };

    // make_address_v4 throws on a malformed text, and these calls run before main where nothing
    // can catch it, so the table texts must be valid addresses.
    v4_range_t v4_range(const char *network, int prefix_length) {
      return {boost::asio::ip::make_address_v4(network), prefix_length};
    }

    v6_range_t v6_range(const char *network, int prefix_length) {
      return {boost::asio::ip::make_address_v6(network), prefix_length};
    }

    // Built before main from constant texts; read-only afterwards.
    const std::array pc_ips_v4 {v4_range("127.0.0.0", 8)};
    const std::array lan_ips_v4 {
      v4_range("192.168.0.0", 16),
      v4_range("172.16.0.0", 12),
      v4_range("10.0.0.0", 8),
      v4_range("100.64.0.0", 10),
      v4_range("169.254.0.0", 16),
    };
    const std::array pc_ips_v6 {v6_range("::1", 128)};
    // The /64 compares eight whole bytes, so fe80::1 is LAN while fe80:0:0:1::1 is not.
    const std::array lan_ips_v6 {
      v6_range("fc00::", 7),
      v6_range("fe80::", 64),
    };

    /**
     * Below /32 only the hosts of the range count: its network and broadcast
     * addresses themselves are outside.
     */
    bool contains(const v4_range_t &range, const address_v4 &candidate) {
      auto value = candidate.to_uint();
      auto network = range.network.to_uint();
      // A /32 has no host bits, so the strict comparison below would exclude its single address.
      if (range.prefix_length >= 32) {
        return value == network;
      }
      auto host_bits = (std::uint32_t {1} << (32 - range.prefix_length)) - 1;
      auto broadcast = network | host_bits;
      return value > network && value < broadcast;
    }

    /** Every address whose first bits equal the range's; the scope takes no part. */
    bool contains(const v6_range_t &range, const address_v6 &candidate) {
      auto network = range.network.to_bytes();
      auto bytes = candidate.to_bytes();
      int whole_bytes = range.prefix_length / 8;
      if (!std::equal(bytes.begin(), bytes.begin() + whole_bytes, network.begin())) {
        return false;
      }
      int rest_bits = range.prefix_length % 8;
      // Also keeps a /128 from reading bytes[16], one past the end of the address.
      if (rest_bits == 0) {
        return true;
      }
      // For fc00::/7 no whole byte is compared and the mask is 0xFE, so first bytes 0xFC and 0xFD
      // both match.
      auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest_bits));
      return (bytes[whole_bytes] & mask) == (network[whole_bytes] & mask);
    }

    template<class range_t, class address_t>
    bool in_any(std::span<const range_t> ranges, const address_t &candidate) {
      return std::any_of(ranges.begin(), ranges.end(), [&candidate](const range_t &range) {
        return contains(range, candidate);
      });
    }

    // The host's own ranges are tested first, and an address found in neither list is WAN.
    template<class range_t, class address_t>
    addr_class_e classify(std::span<const range_t> pc_ranges, std::span<const range_t> lan_ranges, const address_t &candidate) {
      if (in_any(pc_ranges, candidate)) {
        return addr_class_e::PC;
      }
      if (in_any(lan_ranges, candidate)) {
        return addr_class_e::LAN;
      }
      return addr_class_e::WAN;
    }

    addr_class_e classify(const address &candidate) {
      auto unmapped = unmap_v4_address(candidate);
      if (unmapped.is_v4()) {
        // The range type is spelled out because it cannot be deduced from a std::array argument
        // for a span parameter.
        return classify<v4_range_t>(pc_ips_v4, lan_ips_v4, unmapped.to_v4());
      }
      return classify<v6_range_t>(pc_ips_v6, lan_ips_v6, unmapped.to_v6());
    }
  }  // namespace

  addr_class_e addr_class_from_string(std::string_view text) {
    if (text == "wan") {
      return addr_class_e::WAN;
    }
    if (text == "lan") {
      return addr_class_e::LAN;
    }
    // An unknown text falls to the lowest class, so a check that admits classes up to this one
    // lets in the host alone.
    return addr_class_e::PC;
  }

  std::string_view addr_class_to_string(addr_class_e address_class) {
    switch (address_class) {
      case addr_class_e::PC:
        return "pc";
      case addr_class_e::LAN:
        return "lan";
      default:
        return "wan";
    }
  }

  af_e af_from_string(std::string_view text) {
    return text == "ipv4" ? af_e::IPV4 : af_e::BOTH;
  }

  std::string_view af_to_any_address_string(af_e family) {
    return family == af_e::IPV4 ? "0.0.0.0" : "::";
  }

  std::string get_bind_address(af_e family) {
    // The configured address is returned whatever the family, so a caller that needs one family
    // must check it.
    if (!config::general.bind_address.empty()) {
      return config::general.bind_address;
    }
    return std::string {af_to_any_address_string(family)};
  }

  address unmap_v4_address(const address &candidate) {
    // is_v6 must be tested first, because to_v6 throws on an IPv4 address.
    if (candidate.is_v6() && candidate.to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, candidate.to_v6());
    }
    return candidate;
  }

  addr_class_e classify_address(std::string_view text) {
    const std::string address_text {text};
    boost::system::error_code ec;
    // An IPv4 text fails this parse and goes on to the second one, which overwrites ec; the
    // function throws when both fail.
    auto v6 = boost::asio::ip::make_address_v6(address_text, ec);
    if (!ec) {
      return classify(address {v6});
    }
    auto v4 = boost::asio::ip::make_address_v4(address_text, ec);
    if (ec) {
      throw boost::system::system_error(boost::asio::error::invalid_argument);
    }
    return classify(address {v4});
  }

  std::string address_text(const address &candidate) {
    auto unmapped = unmap_v4_address(candidate);
    if (unmapped.is_v4()) {
      return unmapped.to_v4().to_string();
    }
    // The scope is written as a number, never as an interface name.
    auto v6 = unmapped.to_v6();
    auto scope = v6.scope_id();
    // Cleared before to_string, which could otherwise add the scope itself, and then appended by
    // hand: scope 12 gives fe80::1%12.
    v6.scope_id(0);
    auto text = v6.to_string();
    if (scope != 0) {
      text += '%' + std::to_string(scope);
    }
    return text;
  }

  std::string address_to_url_string(address candidate) {
    auto unmapped = unmap_v4_address(candidate);
    if (unmapped.is_v4()) {
      return address_text(unmapped);
    }
    return '[' + address_text(unmapped) + ']';
  }

  int encryption_mode_for(const address &candidate) {
    // PC and LAN clients share the LAN setting.
    if (classify(candidate) == addr_class_e::WAN) {
      return config::stream.wan_encryption_mode;
    }
    return config::stream.lan_encryption_mode;
  }

  std::uint16_t offset_port(int offset) {
    // The sum wraps within 16 bits: base 65530 with offset 21 gives 15, which is warned about and
    // still returned, while base 3 with offset -5 gives 65534 without a warning.
    auto port = static_cast<std::uint16_t>((config::general.port + offset) & 0xFFFF);
    if (port < 1024) {
      BOOST_LOG(warning) << "Port out of range: " << port;
    }
    return port;
  }

  // The name is cut to 63 bytes, the longest DNS label, before its characters are checked. "My
  // PC.local" becomes "My-PC", and a name whose first byte is not allowed ends up empty and takes
  // the fallback.
  std::string service_instance_name(std::string_view host_name) {
    constexpr std::size_t longest_label = 63;
    std::string name {host_name.substr(0, longest_label)};
    for (std::size_t i = 0; i < name.size(); ++i) {
      // Compared as unsigned, so the bytes of a multi-byte UTF-8 character are 0x80 or more and
      // end the name.
      unsigned char byte = static_cast<unsigned char>(name[i]);
      if (byte == ' ') {
        name[i] = '-';
        continue;
      }
      bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-';
      if (!kept) {
        name.resize(i);
        break;
      }
    }
    return name.empty() ? std::string {"Lumivane"} : name;
  }
}  // namespace net
