/**
 * @file tests/platform/windows/net/publish_test.cpp
 * @brief mDNS publishing over the substitute's DNS service: the published
 *        records, failures of the library and of the service, and the
 *        withdrawal.
 */
#include "src/platform/windows/net/publish.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <winsim/core.h>
#include <winsim/dnsapi.h>
#include <winsim/modules.h>
#include <winsim/net.h>

#include "src/config/config.h"
#include "tests/support/log_capture.h"

namespace {
  // Publishes the host through a simulated DNS service and checks the requests sent, the log lines
  // and the release of what the service handed out. start() loads the library, registers and
  // returns a guard whose destruction withdraws the registration; register_service() does both
  // directions and waits for the service's completion callback. The simulated service is shared
  // state, so tests with several cases reset it before each one, then set up the failure and only
  // then start capturing the log.
  constexpr DWORD server_failure = DNS_ERROR_RCODE_SERVER_FAILURE;

  std::size_t error_lines(const std::string &text) {
    std::size_t count = 0;
    // Counts the level prefix wherever it occurs, so a message with a line break inside still
    // counts once.
    for (auto at = text.find("Error: "); at != std::string::npos; at = text.find("Error: ", at + 1)) {
      ++count;
    }
    return count;
  }

  class publish_test: public testing::Test {
  protected:
    // The space in the host name matters: it shows which of the published names are rewritten. The
    // port is changed so that the request can be seen to follow the setting.
    void SetUp() override {
      saved_port = config::general.port;
      config::general.port = 40000;
      winsim::net::set_host_name("Gaming Rig");
    }

    void TearDown() override {
      config::general.port = saved_port;
      winsim::reset_all();
    }

    std::uint16_t saved_port;
  };

  TEST_F(publish_test, registers_the_host_and_withdraws_it_with_the_guard) {
    test_support::log_capture_t log;
    auto guard = platf::publish::start();
    ASSERT_NE(guard, nullptr);
    EXPECT_TRUE(log.contains("Info: Registered Lumivane mDNS service"));
    EXPECT_EQ(winsim::dnsapi::registered_instances(), std::vector<std::u16string> {u"Gaming-Rig._nvstream._tcp.local"});

    auto requests = winsim::dnsapi::requests();
    // The checks below index the first request, so the test stops here if there is none.
    ASSERT_EQ(requests.size(), 1u);
    const auto &request = requests[0];
    EXPECT_EQ(request.function, "DnsServiceRegister");
    EXPECT_EQ(request.version, 1u);
    EXPECT_EQ(request.interface_index, 0u);
    EXPECT_TRUE(request.has_callback);
    // The completion callback gets this pointer back, and it is its only link to the call that
    // waits for it.
    EXPECT_NE(request.query_context, nullptr);
    EXPECT_FALSE(request.has_credentials);
    EXPECT_EQ(request.unicast_enabled, FALSE);
    EXPECT_FALSE(request.has_cancel);
    EXPECT_EQ(request.instance_name, u"Gaming-Rig._nvstream._tcp.local");
    // The space is kept here, while the instance name above has a hyphen in its place.
    EXPECT_EQ(request.host_name, u"Gaming Rig.local");
    EXPECT_FALSE(request.has_ip4_address);
    EXPECT_FALSE(request.has_ip6_address);
    EXPECT_EQ(request.port, 40000) << "the base port itself";
    EXPECT_EQ(request.priority, 0);
    EXPECT_EQ(request.weight, 0);
    // One property is announced whose key and value are both null: the two arrays exist, but their
    // single entries are empty.
    EXPECT_EQ(request.property_count, 1u);
    ASSERT_TRUE(request.has_keys);
    ASSERT_TRUE(request.has_values);
    EXPECT_EQ(request.keys, std::vector<std::optional<std::u16string>> {std::nullopt});
    EXPECT_EQ(request.values, std::vector<std::optional<std::u16string>> {std::nullopt});
    EXPECT_EQ(request.instance_interface_index, 0u);

    guard.reset();
    EXPECT_TRUE(log.contains("Info: Unregistered Lumivane mDNS service"));
    EXPECT_TRUE(winsim::dnsapi::registered_instances().empty());
    EXPECT_EQ(winsim::dnsapi::requests().back().function, "DnsServiceDeRegister");
    // The registration and the withdrawal each complete with an instance of their own, and both
    // have to be freed.
    EXPECT_EQ(winsim::dnsapi::instances_handed_out(), 2);
    EXPECT_EQ(winsim::dnsapi::instances_freed(), 2) << "no instance outstanding";
    EXPECT_EQ(error_lines(log.text()), 0u);
  }

  TEST_F(publish_test, missing_library_or_function_gives_no_guard) {
    struct case_t {
      const char *name;
      std::function<void()> scene;
      std::size_t errors;
    };
    // Without the library only the general message is logged. With one function absent, a second
    // message says that the library was found but can't be used.
    const case_t cases[] = {
      {"no dnsapi.dll", [] { winsim::modules::remove("dnsapi.dll"); }, 1},
      {"no DnsServiceRegister", [] { winsim::dnsapi::install_without("DnsServiceRegister"); }, 2},
      {"no DnsServiceDeRegister", [] { winsim::dnsapi::install_without("DnsServiceDeRegister"); }, 2},
      {"no DnsServiceFreeInstance", [] { winsim::dnsapi::install_without("DnsServiceFreeInstance"); }, 2},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Otherwise the library or function taken away by the previous case would still be gone.
      winsim::reset_all();
      c.scene();
      test_support::log_capture_t log;
      EXPECT_EQ(platf::publish::start(), nullptr);
      EXPECT_TRUE(log.contains("Error: Couldn't load dnsapi.dll, You'll need to add PC manually from Moonlight"));
      EXPECT_EQ(c.errors == 2, log.contains("Error: mDNS service not available in dnsapi.dll"));
      EXPECT_EQ(error_lines(log.text()), c.errors);
      // All the functions are looked up before the first call. A host that could be registered but
      // not withdrawn is therefore not registered at all.
      EXPECT_TRUE(winsim::dnsapi::requests().empty());
      // The library is released on this path too, including when it loaded and only a function was
      // absent.
      EXPECT_EQ(winsim::modules::reference_count("dnsapi.dll"), 0) << "freed again";
    }
  }

  TEST_F(publish_test, failed_registration_gives_a_guard_that_calls_nothing) {
    struct case_t {
      const char *name;
      std::function<void()> scene;
      const char *line;
    };
    // A refusal logs the service's error and then the general line. In the second case the status
    // is success but no instance comes back, and that alone counts as a failure.
    const case_t cases[] = {
      {"refused", [] { winsim::fail_next("DnsServiceRegister", server_failure); }, "Error: DnsServiceRegister(): DNS server failure.\r\n"},
      {"completed without an instance", [] { winsim::dnsapi::set_register_completion({ERROR_SUCCESS, false, false}); }, "Error: Unable to register Lumivane mDNS service"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      c.scene();
      test_support::log_capture_t log;
      auto guard = platf::publish::start();
      // Unlike an absent library, a failed registration still gives a guard; it just has nothing
      // to withdraw.
      ASSERT_NE(guard, nullptr);
      EXPECT_TRUE(log.contains(c.line)) << log.text();
      EXPECT_TRUE(log.contains("Error: Unable to register Lumivane mDNS service"));
      guard.reset();
      // The one request is the registration attempt itself, so destroying the guard sent nothing.
      EXPECT_EQ(winsim::dnsapi::requests().size(), 1u) << "no withdrawal";
      EXPECT_FALSE(log.contains("unregister"));
    }
  }

  TEST_F(publish_test, error_status_with_an_instance_counts_as_registered) {
    // The reverse of the case above: the status is an error but an instance is delivered. The
    // instance decides, so the error is logged and the guard still withdraws the host.
    winsim::dnsapi::set_register_completion({server_failure, true, false});
    test_support::log_capture_t log;
    auto guard = platf::publish::start();
    EXPECT_TRUE(log.contains("Error: register_cb(): DNS server failure.\r\n"));
    EXPECT_TRUE(log.contains("Info: Registered Lumivane mDNS service"));
    guard.reset();
    EXPECT_TRUE(log.contains("Info: Unregistered Lumivane mDNS service"));
  }

  TEST_F(publish_test, failed_withdrawal_is_logged) {
    struct case_t {
      const char *name;
      std::function<void()> scene;
      const char *line;
    };
    const case_t cases[] = {
      {"refused", [] { winsim::fail_next("DnsServiceDeRegister", server_failure); }, "Error: DnsServiceDeRegister(): DNS server failure.\r\n"},
      {"completed without an instance", [] { winsim::dnsapi::set_deregister_completion({ERROR_SUCCESS, false, false}); }, "Error: Unable to unregister Lumivane mDNS service"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      auto guard = platf::publish::start();
      // The registration has to succeed first, so the failure is set up after it and meets only
      // the withdrawal.
      c.scene();
      test_support::log_capture_t log;
      guard.reset();
      EXPECT_TRUE(log.contains(c.line)) << log.text();
      EXPECT_TRUE(log.contains("Error: Unable to unregister Lumivane mDNS service"));
    }
  }

  TEST_F(publish_test, a_service_that_never_answers_is_given_up_on) {
    // register_service() is called directly here to pass a short timeout, so the functions that
    // start() would load must be loaded first.
    ASSERT_EQ(platf::publish::load_dnsapi(LoadLibraryA("dnsapi.dll")), 0);
    // The last flag holds the completion back until release_held().
    winsim::dnsapi::set_register_completion({ERROR_SUCCESS, true, true});
    test_support::log_capture_t log;
    PDNS_SERVICE_INSTANCE instance = nullptr;
    EXPECT_EQ(platf::publish::register_service(true, instance, std::chrono::milliseconds(20)), -1);
    // A timed-out registration leaves the caller's pointer null, so there is nothing to withdraw.
    EXPECT_EQ(instance, nullptr);
    EXPECT_TRUE(log.contains("Error: DnsServiceRegister() gave no completion within [20 ms]"));
    // The late completion finds its alarm still alive.
    winsim::dnsapi::release_held();

    // The second half needs a registration that completes, so the held completion setting is
    // cleared and the library loaded anew.
    winsim::reset_all();
    ASSERT_EQ(platf::publish::load_dnsapi(LoadLibraryA("dnsapi.dll")), 0);
    ASSERT_EQ(platf::publish::register_service(true, instance), 0);
    // Keeps the pointer for comparison, because the withdrawal takes the variable itself and could
    // change it.
    auto registered = instance;
    winsim::dnsapi::set_deregister_completion({ERROR_SUCCESS, true, true});
    EXPECT_EQ(platf::publish::register_service(false, instance, std::chrono::milliseconds(20)), -1);
    EXPECT_EQ(instance, registered) << "kept for another try";
    // The completion of the withdrawal also arrives after its caller gave up and has to be handled
    // without that caller.
    winsim::dnsapi::release_held();
  }
}  // namespace
