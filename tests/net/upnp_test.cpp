/**
 * @file tests/net/upnp_test.cpp
 * @brief UPnP port mapping against the in-process fake gateway: the mapping
 *        list, the rules for one entry, shutdown and the renewal cycle.
 */
#include "src/net/upnp.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "tests/support/cycle_gate.h"
#include "tests/support/fake_igd.h"
#include "tests/support/log_capture.h"

namespace {
  using test_support::cycle_gate_t;
  using test_support::fake_igd_t;
  namespace fake_discovery = test_support::fake_discovery;

  // Each test starts with UPnP switched on, base port 47989 and a discovery that finds nothing
  // until `answer_with` names a gateway. Both configuration structures are saved because tests
  // change them freely.
  class upnp_test: public testing::Test {
  protected:
    void SetUp() override {
      if (!mail::hub) {
        mail::hub = std::make_shared<safe::mail_raw_t>();
      }
      shutdown_event = mail::hub->event<bool>("shutdown");
      saved_general = config::general;
      saved_nvhttp = config::nvhttp;
      config::general.port = 47989;
      config::general.flags |= config::flag::upnp;
      fake_discovery::reset();
    }

    void TearDown() override {
      config::general = saved_general;
      config::nvhttp = saved_nvhttp;
      fake_discovery::reset();
    }

    /** Runs one whole cycle on `gateway`, then shuts down and waits for the unmapping. */
    void run_one_cycle() {
      // The gate must outlive the mapper that calls into it, so it is declared first. The mapper
      // is destroyed on return, and callers can then inspect the gateway and the log without
      // racing it.
      cycle_gate_t gate;
      upnp::deinit_t mapper {gate.wait()};
      gate.await_cycles(1);
      gate.shutdown(*shutdown_event);
    }

    static fake_igd_t::key_t rtsp() {
      return {"48010", "TCP"};
    }

    // Collects the lease of each addition requested for `port`, in call order and including
    // refused ones. {"3600", "0"} therefore means that an hour's lease was tried first and a
    // static mapping after it.
    static std::vector<std::string> leases_added(const fake_igd_t &gateway, const std::string &port) {
      std::vector<std::string> leases;
      for (const auto &call : gateway.calls_of("AddPortMapping")) {
        if (call.arguments.at("NewExternalPort") == port) {
          leases.push_back(call.arguments.at("NewLeaseDuration"));
        }
      }
      return leases;
    }

    safe::event_post_t<bool> shutdown_event;
    config::general_t saved_general;
    config::nvhttp_t saved_nvhttp;
  };

  TEST_F(upnp_test, off_gives_no_guard) {
    config::general.flags &= ~config::flag::upnp;
    EXPECT_EQ(upnp::start(), nullptr);
    EXPECT_TRUE(fake_discovery::calls().empty());
  }

  // No gateway answers in this test, so it also shows that the list is built without one. The rows
  // of `expected` follow the mapper's order, and the Web UI row comes last because it is compared
  // only when the count is 7.
  TEST_F(upnp_test, maps_six_ports_and_the_web_ui_only_from_wan) {
    struct case_t {
      const char *origin;
      std::size_t count;
    };
    const case_t cases[] = {{"pc", 6}, {"lan", 6}, {"wan", 7}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.origin);
      // The event is shared by all rounds and the previous one raised it. Left raised, it would
      // tell the next mapper to stop at once.
      shutdown_event->reset();
      config::nvhttp.origin_web_ui_allowed = c.origin;
      std::vector<upnp::port_mapping_t> mappings;
      {
        cycle_gate_t gate;
        upnp::deinit_t mapper {gate.wait()};
        // Kept outside the block because the mapper no longer exists when the list is checked.
        mappings = mapper.mappings();
        gate.await_cycles(1);
        gate.shutdown(*shutdown_event);
      }
      ASSERT_EQ(mappings.size(), c.count);
      const std::vector<std::vector<std::string>> expected {
        {"48010", "TCP", "Lumivane - RTSP"},
        {"47998", "UDP", "Lumivane - Video"},
        {"48000", "UDP", "Lumivane - Audio"},
        {"47999", "UDP", "Lumivane - Control"},
        {"47989", "TCP", "Lumivane - Client HTTP"},
        {"47984", "TCP", "Lumivane - Client HTTPS"},
        {"47990", "TCP", "Lumivane - Web UI"},
      };
      for (std::size_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(mappings[i].wan_port, expected[i][0]);
        EXPECT_EQ(mappings[i].local_port, expected[i][0]);
        EXPECT_EQ(mappings[i].proto, expected[i][1]);
        EXPECT_EQ(mappings[i].description, expected[i][2]);
      }
    }
  }

  TEST_F(upnp_test, no_gateway_warns_every_cycle_and_unmaps_nothing) {
    test_support::log_capture_t log;
    cycle_gate_t gate;
    {
      upnp::deinit_t mapper {gate.wait()};
      gate.await_cycles(1);
      gate.next_cycle();
      gate.await_cycles(2);
      gate.shutdown(*shutdown_event);
    }
    auto calls = fake_discovery::calls();
    // One search per cycle. The default address family leads to no IPv6 search, so two cycles give
    // exactly two calls.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto &call : calls) {
      EXPECT_EQ(call.delay_ms, 2000);
      EXPECT_FALSE(call.has_multicast_interface);
      EXPECT_FALSE(call.has_minissdpd_socket);
      EXPECT_EQ(call.local_port, 0);
      EXPECT_EQ(call.ipv6, 0);
      EXPECT_EQ(call.ttl, 2);
    }
    // A failed discovery does not change the pace: the next attempt is still 120 seconds away.
    EXPECT_EQ(gate.intervals(), (std::vector<std::chrono::seconds> {std::chrono::seconds(120), std::chrono::seconds(120)}));
    auto text = log.text();
    auto first = text.find("Warning: Couldn't discover any IPv4 UPNP devices");
    ASSERT_NE(first, std::string::npos);
    // Searching from one character past the first hit finds the second cycle's warning, which
    // proves that it is repeated.
    EXPECT_NE(text.find("Warning: Couldn't discover any IPv4 UPNP devices", first + 1), std::string::npos);
    EXPECT_FALSE(log.contains("Unmapping UPNP ports..."));
  }

  // Discovery returns a device in both rounds, but each fails at a different point: the first
  // device's description names no gateway, while the second's cannot be fetched. Neither may lead
  // to an addition or to unmapping at shutdown.
  TEST_F(upnp_test, device_that_is_no_gateway_or_unreachable_maps_nothing) {
    struct case_t {
      const char *name;
      bool is_igd;
      bool reachable;
      const char *line;
    };
    const case_t cases[] = {
      {"not an IGD", false, true, "Error: A UPnP device has been found,  but it wasn't recognized as an IGD"},
      {"description unreachable", true, false, "Error: No IGD device found"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      shutdown_event->reset();
      fake_igd_t device {c.is_igd};
      // Port 9 on loopback is expected to have no listener, so fetching the description fails
      // although the fake device itself is running.
      fake_discovery::answer_with(c.reachable ? device.description_url() : "http://127.0.0.1:9/rootDesc.xml");
      test_support::log_capture_t log;
      run_one_cycle();
      EXPECT_TRUE(log.contains(c.line)) << log.text();
      EXPECT_TRUE(device.calls_of("AddPortMapping").empty());
      EXPECT_FALSE(log.contains("Unmapping UPNP ports..."));
    }
  }

  // Each case prepares the gateway's state or answers for TCP 48010, runs one cycle and compares
  // the additions, a log line and whether a deletion was tried. Every round gets a fresh gateway,
  // so scripted failures do not carry over.
  TEST_F(upnp_test, one_entry_follows_the_gateway_answers) {
    struct case_t {
      const char *name;
      std::function<void(fake_igd_t &)> script;
      std::vector<std::string> leases;  ///< additions made for the RTSP port, in order
      const char *line;  ///< logged for the entry
      bool conflict_deletion_tried = false;
    };
    const auto other_machine = fake_igd_t::mapping_t {"192.168.1.50", "48010", "Someone else", "3600"};
    // An own entry with a lease is renewed, while a lease of "0" or one that is no number counts
    // as static and is left alone. A foreign entry is deleted before the port is added again. A
    // refused lease falls back to a static mapping, hence "3600" and then "0".
    const case_t cases[] = {
      {"no entry", [](fake_igd_t &) {}, {"3600"}, "Debug: Mapping entry not found for 48010"},
      {"own entry with a lease", [](fake_igd_t &gateway) { gateway.set_mapping(rtsp(), {"127.0.0.1", "48010", "Lumivane - RTSP", "1800"}); }, {"3600"}, "Debug: Mapping entry found for 48010 (1800 seconds remaining)"},
      {"own static entry", [](fake_igd_t &gateway) { gateway.set_mapping(rtsp(), {"127.0.0.1", "48010", "Lumivane - RTSP", "0"}); }, {}, "Debug: Static mapping entry found for 48010"},
      {"own entry with a lease that is no number", [](fake_igd_t &gateway) { gateway.set_mapping(rtsp(), {"127.0.0.1", "48010", "Lumivane - RTSP", "soon"}); }, {}, "Debug: Static mapping entry found for 48010"},
      {"another machine's entry", [&](fake_igd_t &gateway) { gateway.set_mapping(rtsp(), other_machine); }, {"3600"}, "Warning: UPnP conflict detected with: [192.168.1.50]", true},
      {"another machine's entry that cannot be deleted", [&](fake_igd_t &gateway) {
         gateway.set_mapping(rtsp(), other_machine);
         // When the deletion is refused, the port is given up for this cycle, so no addition is
         // expected.
         gateway.fail_action("DeletePortMapping", 501, 1, "48010");
       },
       {},
       "Error: Unable to delete conflicting UPnP port mapping: 501",
       true},
      {"leases refused", [](fake_igd_t &gateway) { gateway.refuse_leased_mappings(); }, {"3600", "0"}, "Debug: Trying static mapping after failure: 725"},
      {"query answered 606", [](fake_igd_t &gateway) { gateway.fail_action("GetSpecificPortMappingEntry", 606, 1, "48010"); }, {"3600"}, "Error: UPNP_GetSpecificPortMappingEntry() failed: 606"},
      {"query answered 606 and the addition refused", [](fake_igd_t &gateway) {
         // Error 606 on the query does not rule out a lease: 3600 is tried, the single scripted
         // 718 refuses it, and the static attempt that follows succeeds.
         gateway.fail_action("GetSpecificPortMappingEntry", 606, 1, "48010");
         gateway.fail_action("AddPortMapping", 718, 1, "48010");
       },
       {"3600", "0"},
       "Debug: Successfully mapped TCP 48010"},
      {"query failing otherwise", [](fake_igd_t &gateway) {
         // Any other query error, here 501, skips the leased attempt. The one static addition then
         // uses up the scripted failure, so the port stays unmapped.
         gateway.fail_action("GetSpecificPortMappingEntry", 501, 1, "48010");
         gateway.fail_action("AddPortMapping", 501, 1, "48010");
       },
       {"0"},
       "Error: Failed to map TCP 48010: 501"},
      {"both additions refused", [](fake_igd_t &gateway) { gateway.fail_action("AddPortMapping", 501, 5, "48010"); }, {"3600", "0"}, "Error: Failed to map TCP 48010: 501"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      shutdown_event->reset();
      fake_igd_t gateway;
      c.script(gateway);
      fake_discovery::answer_with(gateway.description_url());
      test_support::log_capture_t log;
      run_one_cycle();

      EXPECT_EQ(leases_added(gateway, "48010"), c.leases);
      EXPECT_TRUE(log.contains(c.line)) << log.text();
      // Shutdown deletes entries too, so the whole call list would always contain deletions. The
      // query for 47984, the last entry in the list, marks the end of the part that counts: a
      // deletion before it can only come from resolving a conflict.
      bool deleted_during_cycle = false;
      for (const auto &call : gateway.calls()) {
        if (call.action == "GetSpecificPortMappingEntry" && call.arguments.at("NewExternalPort") == "47984") {
          break;
        }
        deleted_during_cycle |= call.action == "DeletePortMapping";
      }
      EXPECT_EQ(deleted_during_cycle, c.conflict_deletion_tried);
      // The other entries are mapped whatever happened to this one.
      EXPECT_FALSE(leases_added(gateway, "47998").empty());
    }
  }

  // The fake gateway's callback raises shutdown while the second addition, UDP 47998, is being
  // handled. The mapper finishes that request and goes on to no further port.
  TEST_F(upnp_test, shutdown_during_a_cycle_skips_the_rest_then_unmaps_all) {
    fake_igd_t gateway;
    fake_discovery::answer_with(gateway.description_url());
    test_support::log_capture_t log;
    cycle_gate_t gate;
    gateway.on_call([&](const fake_igd_t::call_t &call) {
      if (call.action == "AddPortMapping" && call.arguments.at("NewExternalPort") == "47998") {
        gate.shutdown(*shutdown_event);
      }
    });
    {
      // Nothing is awaited here because the callback triggers the shutdown. Leaving the block
      // waits until the mapper has finished unmapping.
      upnp::deinit_t mapper {gate.wait()};
    }

    EXPECT_EQ(gateway.calls_of("AddPortMapping").size(), 2u) << "RTSP and video only";
    EXPECT_TRUE(log.contains("Info: Completed UPnP port mappings to 127.0.0.1 via [" + gateway.description_url() + "]"));
    EXPECT_TRUE(log.contains("Info: Unmapping UPNP ports..."));
    // Unmapping goes through the full list rather than the two entries that were added. The other
    // four are answered with 714, which counts as success because the entry is gone either way.
    EXPECT_EQ(gateway.calls_of("DeletePortMapping").size(), 6u);
    EXPECT_TRUE(log.contains("Debug: Successfully unmapped UDP 48000")) << "an entry the gateway never had (714)";
    EXPECT_TRUE(gateway.mappings().empty());
    // Shutdown may be noticed before the mapper asks for its next interval or only in that wait,
    // so both none and one are accepted.
    EXPECT_TRUE(gate.intervals().size() <= 1u);
  }

  TEST_F(upnp_test, unmapping_failures_are_warned_and_every_entry_tried) {
    fake_igd_t gateway;
    fake_discovery::answer_with(gateway.description_url());
    gateway.fail_action("DeletePortMapping", 501, 1, "47998");
    test_support::log_capture_t log;
    run_one_cycle();
    EXPECT_TRUE(log.contains("Warning: Failed to unmap UDP 47998: 501"));
    EXPECT_EQ(gateway.calls_of("DeletePortMapping").size(), 6u);
    // What remains is UDP 47998, whose deletion was refused. Six deletion calls for six entries
    // show that it was not tried again.
    EXPECT_EQ(gateway.mappings().size(), 1u);
  }

  TEST_F(upnp_test, pinholes_only_with_both_families) {
    struct case_t {
      const char *family;
      bool pinholes;
    };
    const case_t cases[] = {{"ipv4", false}, {"both", true}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.family);
      shutdown_event->reset();
      config::general.address_family = c.family;
      fake_igd_t gateway;
      // Also clears the recorded searches, so that `searched_v6` reflects this round alone. The
      // answer has to be set again afterwards.
      fake_discovery::reset();
      fake_discovery::answer_with(gateway.description_url());
      test_support::log_capture_t log;
      run_one_cycle();

      auto pinholes = gateway.calls_of("AddPinhole");
      bool searched_v6 = false;
      for (const auto &call : fake_discovery::calls()) {
        searched_v6 |= call.ipv6 == 1;
      }
      EXPECT_EQ(searched_v6, c.pinholes);
      EXPECT_EQ(log.contains("Info: Successfully opened IPv6 pinholes on the IGD"), c.pinholes);
      if (!c.pinholes) {
        EXPECT_TRUE(pinholes.empty());
        continue;
      }
      // One pinhole for each of the six mappings, in the same order: the first is RTSP over TCP,
      // protocol number 6, and the second is video over UDP, number 17. They are leased for 3600
      // seconds like the IPv4 mappings.
      ASSERT_EQ(pinholes.size(), 6u);
      EXPECT_EQ(pinholes[0].arguments.at("InternalPort"), "48010");
      EXPECT_EQ(pinholes[0].arguments.at("Protocol"), "6");
      EXPECT_EQ(pinholes[1].arguments.at("Protocol"), "17");
      EXPECT_EQ(pinholes[0].arguments.at("RemotePort"), "0");
      EXPECT_EQ(pinholes[0].arguments.at("RemoteHost"), "");
      EXPECT_EQ(pinholes[0].arguments.at("LeaseTime"), "3600");
    }
  }

  // The firewall reports itself as enabled but disallows inbound pinholes. The mapper must ask for
  // that status first and then send no `AddPinhole` at all, instead of trying and collecting
  // refusals.
  TEST_F(upnp_test, pinholes_refused_by_the_firewall_are_not_requested) {
    config::general.address_family = "both";
    fake_igd_t gateway;
    gateway.set_firewall(true, false);
    fake_discovery::answer_with(gateway.description_url());
    test_support::log_capture_t log;
    run_one_cycle();
    EXPECT_TRUE(gateway.calls_of("AddPinhole").empty());
    EXPECT_TRUE(log.contains("Debug: UPnP IPv6 firewall control available. Firewall is enabled, pinhole is disallowed"));
    EXPECT_TRUE(log.contains("Debug: IPv6 pinholes are not allowed by the IGD"));
    EXPECT_FALSE(log.contains("Successfully opened IPv6 pinholes"));
  }
}  // namespace
