/**
 * @file tests/net/upnp_lifecycle_test.cpp
 * @brief The mapping guard's whole life on a gateway: mapped, renewed,
 *        repaired, removed.
 *
 * Runs on miniupnpd when tests/support/upnp_netns.sh started the program
 * inside a network namespace of its own with the daemon listening there
 * (LUMIVANE_TEST_UPNP_GATEWAY=miniupnpd), else on the in-process fake. The
 * test reads and changes the gateway only through miniupnpc, as any client
 * would, so both gateways take the same steps.
 */
#include "src/net/upnp.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "tests/support/cycle_gate.h"
#include "tests/support/fake_igd.h"
#include "tests/support/log_capture.h"

namespace {
  using test_support::cycle_gate_t;
  namespace fake_discovery = test_support::fake_discovery;

  /** A client of the gateway, found the way the host finds it. */
  class gateway_client_t {
  public:
    // Discovery waits up to 2000 ms for IPv4 answers with a TTL of 2. The device list is freed at
    // once, because `UPNP_GetValidIGD` has by then filled `_urls`, `_data` and `_lan_address`,
    // which are all the later calls use.
    gateway_client_t() {
      int error = 0;
      auto *devices = upnpDiscover(2000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
      _status = devices ? UPNP_GetValidIGD(devices, &_urls, &_data, _lan_address, sizeof(_lan_address)) : 0;
      freeUPNPDevlist(devices);
    }

    ~gateway_client_t() {
      FreeUPNPUrls(&_urls);
    }

    // An empty discovery leaves `_status` at 0, so it is reported the same way as devices among
    // which no usable gateway was recognised.
    bool found() const {
      return _status == 1 || _status == 2;
    }

    std::string lan_address() const {
      return _lan_address;
    }

    struct entry_t {
      std::string internal_client;
      long lease_seconds;
    };

    std::optional<entry_t> entry(const char *port, const char *proto) const {
      char client[16] {}, internal_port[6] {}, description[80] {}, enabled[4] {}, lease[16] {};
      if (UPNP_GetSpecificPortMappingEntry(_urls.controlURL, _data.first.servicetype, port, proto, nullptr, client, internal_port, description, enabled, lease) != 0) {
        return std::nullopt;
      }
      return entry_t {client, std::strtol(lease, nullptr, 10)};
    }

    // Uses `port` on both the outside and the inside. Returns 0 on success, otherwise the error
    // code.
    int add(const char *port, const char *proto, const char *client) const {
      return UPNP_AddPortMapping(_urls.controlURL, _data.first.servicetype, port, port, client, "another machine", proto, nullptr, "3600");
    }

    int remove(const char *port, const char *proto) const {
      return UPNP_DeletePortMapping(_urls.controlURL, _data.first.servicetype, port, proto, nullptr);
    }

  private:
    UPNPUrls _urls {};
    IGDdatas _data {};
    char _lan_address[46] {};
    int _status = 0;
  };

  struct port_t {
    const char *port;
    const char *proto;
  };

  // The entries expected for the base port 47989 that `SetUp` configures. The test looks up just
  // these, so a further mapping on the gateway would go unnoticed.
  const port_t host_ports[] = {{"48010", "TCP"}, {"47998", "UDP"}, {"48000", "UDP"}, {"47999", "UDP"}, {"47989", "TCP"}, {"47984", "TCP"}};

  class upnp_lifecycle: public testing::Test {
  protected:
    void SetUp() override {
      if (!mail::hub) {
        mail::hub = std::make_shared<safe::mail_raw_t>();
      }
      shutdown_event = mail::hub->event<bool>("shutdown");
      saved_general = config::general;
      config::general.port = 47989;
      config::general.flags |= config::flag::upnp;
      fake_discovery::reset();

      const char *gateway_name = std::getenv("LUMIVANE_TEST_UPNP_GATEWAY");
      if (gateway_name && std::string {gateway_name} == "miniupnpd") {
        std::printf("gateway: miniupnpd in this test's network namespace\n");
        fake_discovery::use_real_discovery(true);
        // With the daemon in use, `fake_gateway` stays null and discovery goes out on the
        // namespace's network.
        return;
      }
      const char *reason = std::getenv("LUMIVANE_TEST_UPNP_FAKE_REASON");
      std::printf("gateway: the in-process fake (%s)\n", reason ? reason : "not started by the namespace wrapper");
      fake_gateway = std::make_unique<test_support::fake_igd_t>();
      fake_discovery::answer_with(fake_gateway->description_url());
    }

    // Runs before the fixture's members are destroyed, so discovery stops pointing at the fake
    // gateway while that gateway still exists.
    void TearDown() override {
      config::general = saved_general;
      fake_discovery::reset();
    }

    safe::event_post_t<bool> shutdown_event;
    config::general_t saved_general;
    std::unique_ptr<test_support::fake_igd_t> fake_gateway;
  };

  TEST_F(upnp_lifecycle, maps_renews_repairs_and_removes) {
    gateway_client_t gateway;
    ASSERT_TRUE(gateway.found());
    const auto host_address = gateway.lan_address();
    test_support::log_capture_t log;
    // Declared before the mapper so that it outlives it: the mapper works with the callback from
    // `gate.wait()` until it is destroyed.
    cycle_gate_t gate;
    {
      upnp::deinit_t mapper {gate.wait()};
      gate.await_cycles(1);
      for (const auto &port : host_ports) {
        SCOPED_TRACE(port.port);
        auto entry = gateway.entry(port.port, port.proto);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->internal_client, host_address);
        // The lease counts down from 3600 seconds, so the bound leaves 600 seconds for a slow run
        // while still telling an hour's lease from a static entry, which reads as 0.
        EXPECT_GT(entry->lease_seconds, 3000) << "leased for an hour";
      }

      // Between cycles another machine takes the RTSP port and the video mapping is lost.
      ASSERT_EQ(gateway.remove("48010", "TCP"), 0);
      // The host's own entry has to go first, since a gateway may refuse to give one client a port
      // that another holds.
      ASSERT_EQ(gateway.add("48010", "TCP", "127.0.0.2"), 0);
      ASSERT_EQ(gateway.remove("47998", "UDP"), 0);

      gate.next_cycle();
      // The count runs from the mapper's start, so 2 means that the repairing cycle is complete.
      gate.await_cycles(2);
      for (const auto &port : host_ports) {
        SCOPED_TRACE(port.port);
        auto entry = gateway.entry(port.port, port.proto);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->internal_client, host_address);
      }
      EXPECT_TRUE(log.contains("Warning: UPnP conflict detected with: [127.0.0.2]"));
      EXPECT_TRUE(log.contains("Debug: Mapping entry not found for 47998"));

      gate.shutdown(*shutdown_event);
    }

    for (const auto &port : host_ports) {
      SCOPED_TRACE(port.port);
      EXPECT_FALSE(gateway.entry(port.port, port.proto));
    }
    auto text = log.text();
    const std::string completed_line = "Info: Completed UPnP port mappings to " + host_address;
    auto completed = text.find(completed_line);
    ASSERT_NE(completed, std::string::npos);
    EXPECT_EQ(text.find("Completed UPnP port mappings", completed + completed_line.size()), std::string::npos) << "only the first cycle says so";
    EXPECT_TRUE(log.contains("Info: Unmapping UPNP ports..."));
    // One interval per cycle, the second being the one that shutdown ends. At 120 seconds, a
    // 3600-second lease is renewed about 30 times before it could run out.
    EXPECT_EQ(gate.intervals(), (std::vector<std::chrono::seconds> {std::chrono::seconds(120), std::chrono::seconds(120)}));
  }
}  // namespace
