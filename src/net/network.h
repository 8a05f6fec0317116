/**
 * @file src/net/network.h
 * @brief Ports derived from the base port, address classes, the address
 *        family option and the text forms of addresses.
 *
 * Every function reads the configuration records as they are at the call
 * (start-up fills them before any service starts) and may be called from any
 * thread.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

typedef struct _ENetHost ENetHost;
typedef struct _ENetAddress ENetAddress;

namespace net {
  /** Where an address sits; ordered, so a class is admitted when it is not greater than the allowed one. */
  enum class addr_class_e : int {
    PC = 0,  ///< the host itself (loopback)
    LAN = 1,  ///< private, carrier-grade NAT, link-local or unique-local
    WAN = 2,  ///< anything else
  };

  /** The "address_family" option. */
  enum class af_e : int {
    IPV4 = 0,  ///< IPv4 only
    BOTH = 1,  ///< dual-stack IPv6 sockets that also take IPv4
  };

  /** Offsets from the base port of each listening service. */
  inline constexpr int http_port_offset = 0;
  inline constexpr int https_port_offset = -5;
  inline constexpr int web_ui_port_offset = 1;
  inline constexpr int rtsp_port_offset = 21;
  inline constexpr int video_port_offset = 9;
  inline constexpr int control_port_offset = 10;
  inline constexpr int audio_port_offset = 11;

  /** "wan" gives WAN, "lan" LAN; every other text (other letter cases included) PC. */
  addr_class_e addr_class_from_string(std::string_view text);

  /** "pc", "lan" or "wan". */
  std::string_view addr_class_to_string(addr_class_e address_class);

  /** "ipv4" gives IPV4; every other text BOTH. */
  af_e af_from_string(std::string_view text);

  /** "0.0.0.0" for IPV4, "::" for BOTH. */
  std::string_view af_to_any_address_string(af_e family);

  /** The configured bind address when set, else the family's any-address. */
  std::string get_bind_address(af_e family);

  /** The embedded IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged. */
  boost::asio::ip::address unmap_v4_address(const boost::asio::ip::address &address);

  /**
   * @brief The class of an address given as text (IPv6 with an optional
   *        numeric scope such as "%12", or IPv4); mapped addresses count as IPv4.
   * @throws boost::system::system_error (invalid argument) for a text that is no address.
   */
  addr_class_e classify_address(std::string_view address);

  /** The unmapped address as text; IPv6 in its standard form with "%" and a non-zero scope id. */
  std::string address_text(const boost::asio::ip::address &address);

  /** As `address_text`, with IPv6 in square brackets for use in a URL. */
  std::string address_to_url_string(boost::asio::ip::address address);

  /** The stream encryption mode configured for the class of a client's address (0 to 2). */
  int encryption_mode_for(const boost::asio::ip::address &address);

  /** The base port plus `offset`, kept to 16 bits; a result below 1024 is used but warned about. */
  std::uint16_t offset_port(int offset);

  /**
   * @brief The mDNS instance name for a host name: at most 63 bytes, spaces
   *        as '-', cut at the first byte that is not an ASCII letter, digit
   *        or '-'; "Lumivane" when nothing is left.
   */
  std::string service_instance_name(std::string_view host_name);

  /**
   * @brief Disconnects every peer of an ENet host at once (disconnect data
   *        0) and destroys the host, closing its socket. Call only from the
   *        thread that services the host, or once nobody services it.
   */
  void destroy_host(ENetHost *host);

  struct host_deleter_t {
    void operator()(ENetHost *host) const {
      destroy_host(host);
    }
  };

  /** A uniquely owned ENet host; releasing it calls `destroy_host`. */
  using host_t = std::unique_ptr<ENetHost, host_deleter_t>;

  /**
   * @brief The ENet host of the control stream, bound to the bind address
   *        and `port`, with 128 peer slots, every channel and no bandwidth
   *        limit; its socket marks its datagrams for control traffic.
   *
   * ENet speaks IPv4 only: with the family "both" the host still binds an
   * IPv4 address (the IPv4 any-address unless an IPv4 bind address is set).
   * `address` receives the bound address. Any thread.
   * @return An empty handle when the host cannot be created (port taken,
   *         no socket, no memory); nothing is left behind.
   */
  host_t create_host(af_e family, ENetAddress &address, std::uint16_t port);
}  // namespace net
