/**
 * @file tests/startup/lumivane_shutdown_test.cpp
 * @brief The running host ended by SIGINT or SIGTERM, and the forced stop
 *        of a host whose service never ends.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "src/startup/entry_handler.h"
#include "tests/startup/installed_host.h"
#include "tests/support/free_port.h"

namespace {
  using namespace std::chrono_literals;
  using test_support::exit_code_of;

  const std::string running_line = "Info: No main thread features enabled, skipping event loop\n";

  /**
   * The leak scan a sanitizer build runs when a process ends takes most of a
   * second on a busy machine and tells nothing of the host's stop; the
   * modules' own tests check them for leaks.
   */
  class lumivane_shutdown: public testing::Test {
  protected:
    static void SetUpTestSuite() {
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }

    static void TearDownTestSuite() {
      unsetenv("ASAN_OPTIONS");
    }
  };

  /** Long enough for any orderly stop: the forced stop ends the host before it runs out. */
  constexpr auto exit_wait = default_force_shutdown_delay + 10s;

  TEST_F(lumivane_shutdown, a_signal_ends_the_host_in_order_before_the_forced_stop) {
    struct case_t {
      const char *name;
      int signal_number;
      const char *handler_line;
    };

    const case_t cases[] = {
      {"interrupt", SIGINT, "Info: Interrupt handler called\n"},
      {"terminate", SIGTERM, "Info: Terminate handler called\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::installed_host_t host {LUMIVANE_PROGRAM};
      host.start({"port=" + std::to_string(test_support::free_base_port())});
      ASSERT_TRUE(host.wait_for_log(running_line, test_support::host_patience)) << host.output();
      // Still running: only a signal ends it.
      ASSERT_FALSE(host.wait_for_exit(200ms));

      host.send(c.signal_number);
      EXPECT_EQ(exit_code_of(host.wait_for_exit(exit_wait)), 0) << host.output();

      const auto log = host.log();
      // The handler stops the tray, whose thread ends before the main
      // thread goes on; the mDNS service is withdrawn after the services
      // were joined.
      const std::string stop_lines[] = {c.handler_line, "Info: System tray thread ended\n", "Info: Unregistered Lumivane mDNS service\n"};
      std::size_t previous = 0;
      for (const auto &line : stop_lines) {
        const auto at = log.find(line, previous);
        EXPECT_NE(at, std::string::npos) << line << "after position " << previous << "\n" << log;
        previous = at == std::string::npos ? previous : at + line.size();
      }
      EXPECT_EQ(log.find("reached timeout"), std::string::npos) << log;
      EXPECT_EQ(log.find("Forcing shutdown"), std::string::npos) << log;
    }
  }

  TEST_F(lumivane_shutdown, the_mdns_service_is_published_while_the_host_runs) {
    test_support::installed_host_t host {LUMIVANE_PROGRAM};
    host.start({"port=" + std::to_string(test_support::free_base_port())});
    ASSERT_TRUE(host.wait_for_log("Info: Registered Lumivane mDNS service\n", test_support::host_patience)) << host.output();
    ASSERT_TRUE(host.wait_for_log(running_line, test_support::host_patience)) << host.output();

    host.send(SIGINT);
    EXPECT_EQ(exit_code_of(host.wait_for_exit(exit_wait)), 0) << host.output();
    const auto log = host.log();
    const auto withdrawn = log.find("Info: Unregistered Lumivane mDNS service\n");
    ASSERT_NE(withdrawn, std::string::npos) << log;
    EXPECT_LT(log.find("Info: Interrupt handler called\n"), withdrawn) << "withdrawn at shutdown";
  }

  TEST_F(lumivane_shutdown, a_service_that_never_stops_is_ended_by_the_forced_stop) {
    test_support::installed_host_t host {HANGING_SERVICE_HOST};
    host.start({});
    ASSERT_TRUE(host.wait_for_log(running_line, test_support::host_patience)) << host.output();

    host.send(SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.wait_for_log("Info: Interrupt handler called\n", exit_wait));
    const auto status = host.wait_for_exit(exit_wait);
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds {FORCED_STOP_DELAY_MS});
    EXPECT_EQ(exit_code_of(status), force_shutdown_exit_code);
    EXPECT_NE(host.log().find("Fatal: " + std::to_string(FORCED_STOP_DELAY_MS / 1000) + " seconds passed, yet Lumivane's still running: Forcing shutdown\n"), std::string::npos) << host.log();
  }
}  // namespace
