/**
 * @file tests/net/enet_host_test.cpp
 * @brief The control stream's ENet host for each address family and bind
 *        address: the address its socket is bound to, the one start-up line
 *        for "both", and the type-of-service byte set on its socket.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/net/network.h"
#include "tests/support/log_capture.h"

namespace {
  /** DSCP 56 (class selector 7) in the upper six bits. */
  constexpr int control_type_of_service = 56 << 2;

  std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    // Continues after the end of each match, so overlapping matches count once. The part must not
    // be empty, or the position would never advance.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  TEST(enet_host, binds_ipv4_for_every_family_and_marks_control_traffic) {
    struct case_t {
      const char *name;
      net::af_e family;
      const char *bind_address;
      const char *bound_address;
      bool warns_of_the_address;
    };

    const case_t cases[] = {
      {"IPv4", net::af_e::IPV4, "", "0.0.0.0", false},
      {"IPv4 on loopback", net::af_e::IPV4, "127.0.0.1", "127.0.0.1", false},
      {"both", net::af_e::BOTH, "", "0.0.0.0", false},
      {"both on loopback", net::af_e::BOTH, "127.0.0.1", "127.0.0.1", false},
      {"both again", net::af_e::BOTH, "", "0.0.0.0", false},
      {"both on an IPv6 address", net::af_e::BOTH, "::1", "0.0.0.0", true},
    };
    // Lives across all the cases, because the count at the end needs the log of every host.
    test_support::log_capture_t log;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      config::general.bind_address = c.bind_address;
      ENetAddress address {};
      const auto host = net::create_host(c.family, address, 0);
      // Stops here on failure, since the socket is read through the host below.
      ASSERT_TRUE(host);

      ENetAddress bound {};
      ASSERT_EQ(0, enet_socket_get_address(host->socket, &bound));
      char bound_text[64] {};
      ASSERT_EQ(0, enet_address_get_host_ip(&bound, bound_text, sizeof(bound_text)));
      EXPECT_STREQ(c.bound_address, bound_text);
      // Whichever port it is will do, so the test does not depend on a certain one being free.
      EXPECT_NE(0, bound.port);
      EXPECT_EQ(bound.host, address.host) << "the caller learns the bound address";

      int type_of_service = 0;
      socklen_t length = sizeof(type_of_service);
      ASSERT_EQ(0, getsockopt(host->socket, IPPROTO_IP, IP_TOS, &type_of_service, &length));
      // 56 shifted left by 2 is 224; the lower two bits of the byte must be zero.
      EXPECT_EQ(control_type_of_service, type_of_service);

      // The log keeps earlier cases, but the warning names the address, so one case's warning
      // cannot satisfy another's check.
      const auto warning = "Control stream bind address [" + std::string {c.bind_address} + "] is not an IPv4 address";
      EXPECT_EQ(c.warns_of_the_address, log.contains(warning));
    }
    // The setting is global and would otherwise carry over into later tests.
    config::general.bind_address.clear();
    EXPECT_EQ(1u, occurrences(log.text(), "The control stream listens on IPv4 only; \"address_family\" both applies to HTTP, HTTPS and RTSP")) << log.text();
  }
}  // namespace
