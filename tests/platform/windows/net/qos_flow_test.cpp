/**
 * @file tests/platform/windows/net/qos_flow_test.cpp
 * @brief QoS flows through the simulated qWAVE: loading it in each state it
 *        can be in, the traffic types, the dual-stack connect() workaround
 *        and the removal of a flow.
 */
#include <gtest/gtest.h>

#include "src/platform/common.h"
#include "src/platform/net_address.h"
#include "src/platform/windows/net/qos_flow.h"

#include <winsim/core.h>
#include <winsim/modules.h>
#include <winsim/qos.h>
#include <winsim/sockets.h>

// Declared at global scope, not inside the anonymous namespace below, so that it links to the
// definition in udp_send_test.cpp.
int open_dual_stack_socket_for_test();

namespace {
  platf::raw_address_t ipv4(std::uint8_t last) {
    platf::raw_address_t address;
    address.bytes = {192, 0, 2, last};
    return address;
  }

  platf::raw_address_t mapped_loopback() {
    platf::raw_address_t address;
    address.v6 = true;
    address.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    return address;
  }

  class qos_flow_test: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
    }
  };

  TEST_F(qos_flow_test, qwave_missing_or_broken_gives_no_flows) {
    struct case_t {
      const char *name;
      bool installed;
      bool complete;
      bool create_handle_fails;
    };

    const case_t cases[] = {
      {"not installed", false, true, false},
      {"an export missing", true, false, false},
      {"QOSCreateHandle failing", true, true, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      if (c.installed) {
        winsim::qos::install_qwave(c.complete);
      }
      if (c.create_handle_fails) {
        winsim::fail_next("QOSCreateHandle", ERROR_ACCESS_DENIED);
      }
      const auto qwave = platf::open_qwave();
      // attach_qos_flow_with() has to accept whatever open_qwave() returned in each of the three
      // states and answer nullptr, so callers need no check of their own in between.
      EXPECT_EQ(nullptr, platf::attach_qos_flow_with(qwave, 7, ipv4(1), 5000, platf::qos_traffic_e::video));
      EXPECT_TRUE(winsim::qos::flows().empty());
      // Only the case with a missing export gets here. The library did load, so a count of 0 shows
      // that it was released again once the export was not found.
      if (!c.complete) {
        EXPECT_EQ(0, winsim::modules::reference_count("qwave.dll"));
      }
      // The load attempt is recorded even when the library is not installed. The flag limits the
      // search to the system folder, so a qwave.dll beside the program is not picked up.
      ASSERT_FALSE(winsim::modules::load_calls().empty());
      EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32), winsim::modules::load_calls().back().flags);
    }
  }

  TEST_F(qos_flow_test, traffic_kinds_map_to_their_types_and_flows_are_removed) {
    struct case_t {
      platf::qos_traffic_e traffic;
      int type;
    };

    winsim::qos::install_qwave();
    const auto qwave = platf::open_qwave();
    for (const auto &c : {case_t {platf::qos_traffic_e::audio, QOSTrafficTypeVoice}, case_t {platf::qos_traffic_e::video, QOSTrafficTypeAudioVideo}}) {
      auto flow = platf::attach_qos_flow_with(qwave, 42, ipv4(9), 0x1234, c.traffic);
      ASSERT_NE(nullptr, flow);
      const auto recorded = winsim::qos::flows().back();
      EXPECT_EQ(c.type, recorded.traffic_type);
      EXPECT_EQ(static_cast<std::uint32_t>(QOS_NON_ADAPTIVE_FLOW), recorded.flags);
      EXPECT_EQ(42u, recorded.socket);
      EXPECT_EQ((std::vector<std::uint8_t> {2, 0, 0x12, 0x34, 192, 0, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0}), recorded.destination);
      flow.reset();
      // Removal only marks the simulated flow, so the last entry is still the one added above.
      EXPECT_TRUE(winsim::qos::flows().back().removed);
    }
    EXPECT_TRUE(winsim::sockets::connect_calls().empty());
    EXPECT_EQ(nullptr, platf::attach_qos_flow_with(qwave, 42, ipv4(9), 1, static_cast<platf::qos_traffic_e>(7)));
  }

  TEST_F(qos_flow_test, mapped_destinations_connect_and_disconnect_around_the_attach) {
    struct case_t {
      const char *name;
      bool add_fails;
    };

    for (const auto &c : {case_t {"added", false}, case_t {"adding fails", true}}) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      winsim::qos::install_qwave();
      const auto qwave = platf::open_qwave();
      if (c.add_fails) {
        winsim::fail_next("QOSAddSocketToFlow", ERROR_INVALID_PARAMETER);
      }
      const auto socket = static_cast<std::uintptr_t>(open_dual_stack_socket_for_test());
      auto flow = platf::attach_qos_flow_with(qwave, socket, mapped_loopback(), 5000, platf::qos_traffic_e::video);
      EXPECT_EQ(c.add_fails, flow == nullptr);
      // Both connects are recorded before flow.reset(), so the socket is released at the end of
      // the attach and not with the flow. The count is also two when adding fails; otherwise the
      // shared socket would stay tied to one peer.
      const auto connects = winsim::sockets::connect_calls();
      ASSERT_EQ(2u, connects.size());
      ASSERT_EQ(28u, connects[0].name.size());
      EXPECT_EQ(23, connects[0].name[0]);
      // In a 28-byte IPv6 socket address the address starts at byte 8, so byte 18 is its byte 10,
      // the first 0xFF of the mapped prefix.
      EXPECT_EQ(0xFF, connects[0].name[18]);
      // Connecting to the unspecified address with port 0 dissolves the association, so everything
      // after the family is zero.
      std::vector<std::uint8_t> unspecified(28, 0);
      unspecified[0] = 23;
      EXPECT_EQ(unspecified, connects[1].name);
      flow.reset();
    }
  }
}  // namespace
