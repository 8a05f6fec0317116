/**
 * @file tests/net/network_test.cpp
 * @brief Address classes, address texts, ports and instance names.
 */
#include "src/net/network.h"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "src/config/config.h"
#include "tests/support/log_capture.h"

namespace {
  using boost::asio::ip::make_address;
  using net::addr_class_e;

  // Checks how addresses are classed and written, which ports and bind address result from the
  // settings, and how a host name becomes a service name. Most tests walk a table of inputs and
  // expected results, with a trace naming the failing row. The functions under test read the
  // global configuration, so tests assign to it directly and the fixture puts it back after each
  // one.
  class network_test: public testing::Test {
  protected:
    void TearDown() override {
      // Fixed values, not ones saved beforehand. Tests count on them: the bind address test, for
      // one, starts with no address configured.
      config::general.port = 47989;
      config::general.bind_address.clear();
      config::stream.lan_encryption_mode = 0;
      config::stream.wan_encryption_mode = 1;
    }
  };

  TEST_F(network_test, classifies_addresses_by_range_with_edges_outside) {
    struct case_t {
      const char *address;
      addr_class_e expected;
    };
    const case_t cases[] = {
      {"127.0.0.1", addr_class_e::PC},
      {"::1", addr_class_e::PC},
      {"::ffff:127.0.0.1", addr_class_e::PC},
      // Network and broadcast addresses are not hosts of their range.
      {"127.0.0.0", addr_class_e::WAN},
      {"127.255.255.255", addr_class_e::WAN},
      {"192.168.0.0", addr_class_e::WAN},
      {"192.168.255.255", addr_class_e::WAN},
      {"10.0.0.0", addr_class_e::WAN},
      {"192.168.1.20", addr_class_e::LAN},
      {"172.31.255.254", addr_class_e::LAN},
      {"10.1.2.3", addr_class_e::LAN},
      {"100.64.0.1", addr_class_e::LAN},
      {"169.254.10.10", addr_class_e::LAN},
      {"::ffff:192.168.1.20", addr_class_e::LAN},
      {"fd12::1", addr_class_e::LAN},
      {"fc00::", addr_class_e::LAN},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", addr_class_e::LAN},
      {"fe80::1", addr_class_e::LAN},
      {"fe80::1%7", addr_class_e::LAN},
      {"172.32.0.1", addr_class_e::WAN},
      {"100.128.0.1", addr_class_e::WAN},
      {"8.8.8.8", addr_class_e::WAN},
      {"2001:db8::1", addr_class_e::WAN},
      {"fe80:0:0:1::1", addr_class_e::WAN},  // outside fe80::/64
      {"::127.0.0.1", addr_class_e::WAN},  // IPv4-compatible, not mapped
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.address);
      EXPECT_EQ(net::classify_address(c.address), c.expected);
    }
  }

  TEST_F(network_test, classify_refuses_text_that_is_no_address) {
    // Bad text throws and does not fall back to a class, so callers must be ready for the
    // exception. Even one trailing space is refused.
    for (auto text : {"", "localhost", "1.2.3", "fe80::1::2", "1.2.3.4 "}) {
      SCOPED_TRACE(text);
      EXPECT_THROW(net::classify_address(text), boost::system::system_error);
    }
  }

  TEST_F(network_test, option_words_are_exact) {
    EXPECT_EQ(net::addr_class_from_string("wan"), addr_class_e::WAN);
    EXPECT_EQ(net::addr_class_from_string("lan"), addr_class_e::LAN);
    // Anything but the exact lower-case words gives PC, the class of loopback addresses, so a
    // misspelt option admits fewer addresses, not more.
    for (auto other : {"pc", "", "WAN", "Lan", "wan "}) {
      SCOPED_TRACE(other);
      EXPECT_EQ(net::addr_class_from_string(other), addr_class_e::PC);
    }
    EXPECT_EQ(net::addr_class_to_string(addr_class_e::PC), "pc");
    EXPECT_EQ(net::addr_class_to_string(addr_class_e::LAN), "lan");
    EXPECT_EQ(net::addr_class_to_string(addr_class_e::WAN), "wan");

    EXPECT_EQ(net::af_from_string("ipv4"), net::af_e::IPV4);
    // Only the exact lower-case word selects IPv4; other spellings and empty text mean BOTH.
    EXPECT_EQ(net::af_from_string("IPv4"), net::af_e::BOTH);
    EXPECT_EQ(net::af_from_string(""), net::af_e::BOTH);
  }

  TEST_F(network_test, bind_address_is_configured_one_or_any_address_of_family) {
    EXPECT_EQ(net::get_bind_address(net::af_e::IPV4), "0.0.0.0");
    EXPECT_EQ(net::get_bind_address(net::af_e::BOTH), "::");
    config::general.bind_address = "192.168.1.5";
    // A configured address is returned as it is, even an IPv4 one for BOTH.
    EXPECT_EQ(net::get_bind_address(net::af_e::BOTH), "192.168.1.5");
  }

  TEST_F(network_test, address_texts_unmap_and_bracket_ipv6) {
    struct case_t {
      const char *address;
      const char *text;
      const char *url;
    };
    // In a URL, IPv6 needs brackets to keep its colons apart from the one before a port. Mapped
    // addresses become plain IPv4 first and so get none. The zone after the percent sign stays in
    // both forms.
    const case_t cases[] = {
      {"192.168.1.5", "192.168.1.5", "192.168.1.5"},
      {"::ffff:10.0.0.2", "10.0.0.2", "10.0.0.2"},
      {"2001:db8::5", "2001:db8::5", "[2001:db8::5]"},
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5", "[2001:db8::5]"},
      {"fe80::1%12", "fe80::1%12", "[fe80::1%12]"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.address);
      EXPECT_EQ(net::address_text(make_address(c.address)), c.text);
      EXPECT_EQ(net::address_to_url_string(make_address(c.address)), c.url);
    }
  }

  TEST_F(network_test, encryption_mode_follows_address_class) {
    config::stream.lan_encryption_mode = 2;
    config::stream.wan_encryption_mode = 1;
    EXPECT_EQ(net::encryption_mode_for(make_address("::ffff:8.8.8.8")), 1);
    EXPECT_EQ(net::encryption_mode_for(make_address("192.168.1.5")), 2);
    EXPECT_EQ(net::encryption_mode_for(make_address("::1")), 2);
  }

  TEST_F(network_test, offset_ports_follow_base_and_warn_below_1024) {
    test_support::log_capture_t log;
    config::general.port = 47989;
    EXPECT_EQ(net::offset_port(net::http_port_offset), 47989);
    EXPECT_EQ(net::offset_port(net::https_port_offset), 47984);
    EXPECT_EQ(net::offset_port(net::web_ui_port_offset), 47990);
    EXPECT_EQ(net::offset_port(net::rtsp_port_offset), 48010);
    EXPECT_EQ(net::offset_port(net::video_port_offset), 47998);
    EXPECT_EQ(net::offset_port(net::control_port_offset), 47999);
    EXPECT_EQ(net::offset_port(net::audio_port_offset), 48000);
    // Has to come before the low-port checks, as the same capture collects their warnings too.
    EXPECT_FALSE(log.contains("Port out of range"));

    config::general.port = 1020;
    // 1020 - 5 is 1015, below 1024: a warning is logged, but the port is still returned.
    EXPECT_EQ(net::offset_port(net::https_port_offset), 1015);
    EXPECT_TRUE(log.contains("Warning: Port out of range: 1015\n"));

    config::general.port = 3;
    // 3 - 5 is -2, which wraps to 65536 - 2 = 65534 in 16 bits.
    EXPECT_EQ(net::offset_port(-5), 65534);  // kept to 16 bits
  }

  TEST_F(network_test, service_instance_name_keeps_a_dns_label) {
    struct case_t {
      std::string host_name;
      std::string expected;
    };
    // Spaces become hyphens, and the name ends at the first other character that does not fit: the
    // dot in gamer.local, or the first byte of the two-byte letter in the B row, which drops the
    // ro as well. If nothing is left, as with a leading underscore, a fixed name is used. Hyphens
    // at either end are kept, and 70 characters are cut to 63, the longest a DNS label may be.
    const case_t cases[] = {
      {"Living Room PC", "Living-Room-PC"},
      {"My PC", "My-PC"},
      {"-a b-", "-a-b-"},
      {"gamer.local", "gamer"},
      {"_host", "Lumivane"},
      {"", "Lumivane"},
      {"B\xC3\xBCro", "B"},
      {std::string(70, 'x'), std::string(63, 'x')},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.host_name);
      EXPECT_EQ(net::service_instance_name(c.host_name), c.expected);
    }
  }
}  // namespace
