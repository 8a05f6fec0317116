/**
 * @file tests/support/free_port.cpp
 * @brief Base ports chosen outside the ephemeral range and checked by
 *        binding every port the host uses.
 */
#include "tests/support/free_port.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/net/network.h"

namespace test_support {
  namespace {
    /// Linux's default ephemeral range, for a machine whose setting cannot be read.
    constexpr int default_ephemeral_first = 32768;
    constexpr int default_ephemeral_last = 60999;
    constexpr int lowest_port = 10000;  ///< below: the well-known ports and services' usual fixed ports
    constexpr int highest_port = 65535;
    constexpr int candidate_attempts = 200;

    struct host_port_t {
      int offset;
      int socket_type;
    };

    /// Every port the host binds, as an offset from the base and the kind of socket that binds it.
    constexpr std::array<host_port_t, 7> host_ports {{
      {net::https_port_offset, SOCK_STREAM},
      {net::http_port_offset, SOCK_STREAM},
      {net::web_ui_port_offset, SOCK_STREAM},
      {net::rtsp_port_offset, SOCK_STREAM},
      {net::video_port_offset, SOCK_DGRAM},
      {net::control_port_offset, SOCK_DGRAM},
      {net::audio_port_offset, SOCK_DGRAM},
    }};
    // The host's offsets run from -5 to 21, so these two are the margins by which a base must stay
    // inside a stretch of ports. They are computed from the table, so a new entry in `host_ports`
    // moves them by itself.
    constexpr int lowest_offset = std::ranges::min(host_ports, {}, &host_port_t::offset).offset;
    constexpr int highest_offset = std::ranges::max(host_ports, {}, &host_port_t::offset).offset;

    /// Bases whose ports all lie within [first_port, last_port]; empty when `last < first`.
    struct bases_t {
      int first;
      int last;

      // `first` and `last` are both inclusive, hence the + 1. The clamp to zero lets stretches of
      // negative width be compared like empty ones.
      int count() const {
        return std::max(0, last - first + 1);
      }
    };

    // Shrinks a stretch of ports to the bases that fit in it: ports 10000 to 32767 give bases
    // 10005 to 32746, since 10005 - 5 = 10000 and 32746 + 21 = 32767. A stretch too narrow for the
    // spread yields `last < first`.
    bases_t bases_within(int first_port, int last_port) {
      return {first_port - lowest_offset, last_port - highest_offset};
    }

    // Asks the kernel by really binding and closes the socket at once, so the answer holds only
    // for that moment. A socket that cannot be created counts as a port that is not free.
    bool bind_wildcard(int family, int socket_type, std::uint16_t port) {
      int fd = ::socket(family, socket_type, 0);
      if (fd < 0) {
        return false;
      }
      int on = 1;
      if (socket_type == SOCK_STREAM) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      }

      if (family == AF_INET6) {
        // The IPv4 side is checked on its own; this bind asks about IPv6 only.
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      }
      // The storage starts zeroed because `make_address` writes just the family, address and port.
      sockaddr_storage address {};
      socklen_t length = make_address(address, family, port, false);
      bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
      ::close(fd);
      return bound;
    }

    bool machine_has_ipv6() {
      // Probed once per process and remembered, as `host_ports_are_free` asks for every port it
      // checks. Creating the socket is not enough: a kernel can offer the family while no ::1
      // address is configured, so the probe binds to loopback, with port 0 for any free port.
      static const bool has_ipv6 = [] {
        int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        if (fd < 0) {
          return false;
        }
        sockaddr_in6 loopback {};
        loopback.sin6_family = AF_INET6;
        loopback.sin6_addr = in6addr_loopback;
        bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof(loopback)) == 0;
        ::close(fd);
        return bound;
      }();
      return has_ipv6;
    }

    std::string ephemeral_range_text() {
      std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
      std::string text;
      // When the file cannot be opened the text stays empty, which `base_port_range` takes as the
      // default range.
      std::getline(in, text);
      return text;
    }
  }  // namespace

  base_port_range_t base_port_range(const std::string &ephemeral_range_text) {
    std::istringstream in(ephemeral_range_text);
    int ephemeral_first = 0;
    int ephemeral_last = 0;
    // Numbers that parse but form no range, such as "60999 32768", are replaced as a pair, never
    // one by one.
    if (!(in >> ephemeral_first >> ephemeral_last) || ephemeral_first < 1 || ephemeral_last < ephemeral_first || ephemeral_last > highest_port) {
      ephemeral_first = default_ephemeral_first;
      ephemeral_last = default_ephemeral_last;
    }

    auto below = bases_within(lowest_port, ephemeral_first - 1);
    auto above = bases_within(std::max(lowest_port, ephemeral_last + 1), highest_port);
    // With the default range, below offers 10005 to 32746 (22742 bases) and above 61005 to 65514
    // (4510), so below wins. A tie goes to the lower stretch.
    auto chosen = below.count() >= above.count() ? below : above;
    if (chosen.count() == 0) {
      // Reached when the ephemeral range covers nearly everything, for example 1024 to 65535.
      // Keeping clear of it is given up here, but the result stays non-empty, which the
      // distribution in `free_base_port` requires.
      chosen = bases_within(lowest_port, highest_port);
    }
    return {static_cast<std::uint16_t>(chosen.first), static_cast<std::uint16_t>(chosen.last)};
  }

  // The returned length is that of the concrete address type, not of `sockaddr_storage`, and is
  // meant to be passed on to bind. Any family other than AF_INET6 is written as IPv4.
  socklen_t make_address(sockaddr_storage &address, int family, std::uint16_t port, bool loopback) {
    if (family == AF_INET6) {
      auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
      v6.sin6_port = htons(port);
      return sizeof(v6);
    }
    auto &v4 = reinterpret_cast<sockaddr_in &>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    v4.sin_port = htons(port);
    return sizeof(v4);
  }

  bool host_ports_are_free(std::uint16_t base) {
    // Stops at the first port that cannot be bound. Each probe socket is closed before the next
    // opens, so nothing stays reserved when this returns true.
    return std::ranges::all_of(host_ports, [base](const host_port_t &host_port) {
      auto port = static_cast<std::uint16_t>(base + host_port.offset);
      return bind_wildcard(AF_INET, host_port.socket_type, port) &&
             (!machine_has_ipv6() || bind_wildcard(AF_INET6, host_port.socket_type, port));
    });
  }

  std::uint16_t free_base_port() {
    auto range = base_port_range(ephemeral_range_text());
    // The process id keeps parallel test processes apart even where random_device is deterministic.
    std::mt19937 random {std::random_device {}() ^ static_cast<unsigned>(::getpid())};
    // Both ends are inclusive, matching `base_port_range_t`. The draw is made in int because the
    // standard does not promise the distribution for every narrow type.
    std::uniform_int_distribution<int> candidate {range.first, range.last};
    for (int attempt = 0; attempt < candidate_attempts; ++attempt) {
      auto base = static_cast<std::uint16_t>(candidate(random));
      if (host_ports_are_free(base)) {
        return base;
      }
    }
    throw std::runtime_error("no base port with every host port free");
  }
}  // namespace test_support
