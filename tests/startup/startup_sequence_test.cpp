/**
 * @file tests/startup/startup_sequence_test.cpp
 * @brief What the host's start-up sets up for the process before its
 *        services run, seen through the substitute from a host program run
 *        as a child process.
 */
#include <gtest/gtest.h>

#include "tests/startup/installed_host.h"

namespace {
  using test_support::exit_code_of;

  TEST(startup_sequence, the_host_is_ended_late_and_without_retry_at_system_shutdown) {
    test_support::installed_host_t host {STARTUP_PATHS_HOST};
    host.start({});
    // Bounded only so that a hung host fails the test instead of the run.
    ASSERT_EQ(0, exit_code_of(host.wait_for_exit(test_support::host_patience))) << host.log();
    // The lowest application level, and no retry prompt.
    EXPECT_NE(host.output().find("shutdown parameters: 0x100 0x1\n"), std::string::npos) << host.output();
  }
}  // namespace
