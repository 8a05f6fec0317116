/**
 * @file tests/support/free_port.h
 * @brief A base port at which every port the host binds is free, so hosts
 *        started by tests running side by side, on a machine whose
 *        ephemeral ports are busy with other connections, do not collide.
 */
#pragma once

#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace test_support {
  /** The first and last base port that `free_base_port` draws from. */
  struct base_port_range_t {
    std::uint16_t first;
    std::uint16_t last;
  };

  /**
   * @brief Where base ports are drawn from, given the kernel's ephemeral
   *        range as /proc/sys/net/ipv4/ip_local_port_range prints it
   *        ("32768\t60999").
   *
   * Every port of a base lies outside the ephemeral range, where no outgoing
   * connection or TIME_WAIT entry can hold it, and at or above 10000, clear
   * of the well-known ports: the wider of the stretches below and above the
   * range. A text that is no range counts as Linux's default range; a range
   * that leaves no room outside it gives every base from 10005 on.
   */
  base_port_range_t base_port_range(const std::string &ephemeral_range_text);

  /**
   * @brief Whether every port the host binds from `base` is free now: TCP
   *        base-5, base, base+1 and base+21, UDP base+9, base+10 and
   *        base+11, on IPv4 and, where the machine has it, IPv6.
   *
   * Each port is bound on the wildcard address the way the host's servers
   * bind it: TCP with SO_REUSEADDR, so that connections left in TIME_WAIT by
   * an earlier listener do not count, UDP without. A port of one protocol
   * is not checked in the other: the kernel keeps them apart.
   */
  bool host_ports_are_free(std::uint16_t base);

  /**
   * @brief Fills `address` with `port` on the wildcard or loopback address of
   *        `family` (AF_INET or AF_INET6).
   * @return The length of the address written.
   */
  socklen_t make_address(sockaddr_storage &address, int family, std::uint16_t port, bool loopback);

  /**
   * @brief A base port for which `host_ports_are_free` holds now.
   *
   * Candidates are drawn at random from `base_port_range` of this machine's
   * ephemeral range, so test processes running in parallel rarely try the
   * same one. A port may still be taken between this check and the host's
   * bind: a caller that starts a host tries again with a new base when the
   * start fails.
   * @throws std::runtime_error when no candidate was free.
   */
  std::uint16_t free_base_port();
}  // namespace test_support
