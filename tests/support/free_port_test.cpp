/**
 * @file tests/support/free_port_test.cpp
 * @brief Base ports for test hosts: drawn outside the ephemeral range, and
 *        refused while any port the host binds is taken.
 */
#include "tests/support/free_port.h"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
  /** A socket bound on loopback (and listening, for TCP); closed on destruction. */
  class held_port_t {
  public:
    // Never throws: whether the port was obtained is left in `held`, which the tests must check.
    // The socket sets no SO_REUSEADDR and binds loopback only, which is still enough to make a
    // wildcard bind of the same port, family and protocol fail.
    held_port_t(int family, int socket_type, std::uint16_t port):
        fd(::socket(family, socket_type, 0)) {
      if (family == AF_INET6) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      }
      sockaddr_storage address {};
      socklen_t length = test_support::make_address(address, family, port, true);
      // A TCP port counts as held only once it also listens, as a real server's would.
      held = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && (socket_type != SOCK_STREAM || ::listen(fd, 1) == 0);
    }

    ~held_port_t() {
      ::close(fd);
    }

    // Copying would close the same descriptor twice. Declaring these also removes the moves, so a
    // holder has to be built in place.
    held_port_t(const held_port_t &) = delete;
    held_port_t &operator=(const held_port_t &) = delete;

    int fd;
    bool held = false;
  };

  // Port 0 lets the system pick, so the probe fails only when IPv6 loopback itself is unavailable.
  // The probe's port is released on return.
  bool machine_has_ipv6() {
    held_port_t probe {AF_INET6, SOCK_DGRAM, 0};
    return probe.held;
  }

  // Reads the same setting as `free_base_port`, so the range the test computes is the one the base
  // was drawn from.
  std::string machine_ephemeral_range() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    std::string text;
    std::getline(in, text);
    return text;
  }
}  // namespace

TEST(free_port, bases_keep_every_host_port_outside_the_ephemeral_range) {
  struct case_t {
    const char *name;
    const char *range_text;
    std::uint16_t first;
    std::uint16_t last;
  };

  // For "20000 40000", below gives bases 10005 to 19978 and above 40006 to 65514, so above wins.
  // For "1024 50000", the lower stretch would end at port 1023, under the floor of 10000, and is
  // empty. The upper limit 65514 is 65535 - 21.
  const case_t cases[] = {
    {"Linux's default: below it", "32768\t60999\n", 10005, 32746},
    {"no text: as the default", "", 10005, 32746},
    {"not a range: as the default", "60999 32768", 10005, 32746},
    {"more room above", "20000 40000", 40006, 65514},
    {"room only above", "1024 50000", 50006, 65514},
    {"no room outside: anywhere from 10005", "1024 65535", 10005, 65514},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto range = test_support::base_port_range(c.range_text);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
  }
}

TEST(free_port, a_free_base_lies_in_the_range_and_the_host_can_bind_all_its_ports) {
  auto range = test_support::base_port_range(machine_ephemeral_range());
  auto base = test_support::free_base_port();
  EXPECT_GE(base, range.first);
  EXPECT_LE(base, range.last);

  // The offsets are written out as numbers, so a changed offset in the host shows up here instead
  // of moving along with it. Each holder is destroyed at the end of its round, so the ports are
  // bound one after another.
  for (int offset : {-5, 0, 1, 21}) {
    held_port_t listener {AF_INET, SOCK_STREAM, static_cast<std::uint16_t>(base + offset)};
    EXPECT_TRUE(listener.held) << "TCP " << base + offset;
  }
  for (int offset : {9, 10, 11}) {
    held_port_t receiver {AF_INET, SOCK_DGRAM, static_cast<std::uint16_t>(base + offset)};
    EXPECT_TRUE(receiver.held) << "UDP " << base + offset;
  }
}

TEST(free_port, any_taken_host_port_makes_the_base_unusable) {
  struct case_t {
    const char *name;
    int family;
    int socket_type;
    int offset;
    bool base_usable;
  };

  // The last three rows are the counterexamples: a port taken in the other protocol, or one
  // between the host's ports, must leave the base usable. The two IPv6 rows leave IPv4 free, so
  // they fail the base only if IPv6 is checked separately.
  const case_t cases[] = {
    {"HTTPS", AF_INET, SOCK_STREAM, -5, false},
    {"HTTP", AF_INET, SOCK_STREAM, 0, false},
    {"web interface", AF_INET, SOCK_STREAM, 1, false},
    {"RTSP", AF_INET, SOCK_STREAM, 21, false},
    {"video", AF_INET, SOCK_DGRAM, 9, false},
    {"control", AF_INET, SOCK_DGRAM, 10, false},
    {"audio", AF_INET, SOCK_DGRAM, 11, false},
    {"HTTP on IPv6 only", AF_INET6, SOCK_STREAM, 0, false},
    {"audio on IPv6 only", AF_INET6, SOCK_DGRAM, 11, false},
    {"UDP on the HTTP port", AF_INET, SOCK_DGRAM, 0, true},
    {"TCP on the video port", AF_INET, SOCK_STREAM, 9, true},
    {"between the HTTP and video ports", AF_INET, SOCK_STREAM, 5, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !machine_has_ipv6()) {
      continue;
    }
    // Tests running in parallel draw bases too and may hold the port to be
    // taken (one of theirs, or one no base checks): then draw another.
    std::uint16_t base = 0;
    // Outlives the loop on purpose: the port must still be held when `host_ports_are_free` is
    // asked below. An optional is used because the holder can be neither copied nor moved, and
    // `emplace` closes the previous one before opening the next.
    std::optional<held_port_t> taken;
    for (int attempt = 0; attempt < 20 && !(taken && taken->held); ++attempt) {
      base = test_support::free_base_port();
      taken.emplace(c.family, c.socket_type, static_cast<std::uint16_t>(base + c.offset));
    }
    // Stops the test if all 20 attempts failed, since the expectation below means nothing without
    // a held port.
    ASSERT_TRUE(taken->held);
    EXPECT_EQ(test_support::host_ports_are_free(base), c.base_usable);
  }
}
