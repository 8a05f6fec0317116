/**
 * @file tests/startup/startup_test.cpp
 * @brief The lines start-up logs about the product's publisher, and the
 *        defaults that come from the machine.
 */
#include "src/startup/startup.h"

#include <climits>

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/config/config.h"
#include "tests/support/log_capture.h"

namespace {
  TEST(startup_lines, publisher_lines) {
    test_support::log_capture_t log;
    log_publisher_info();
    EXPECT_TRUE(log.contains("Package Publisher: Vendrakel\n"));
    EXPECT_TRUE(log.contains("Publisher Website: \n"));
    EXPECT_TRUE(log.contains("Get support: about:blank\n"));
  }

  // The defaults are built before main runs, when nothing else has started
  // Windows Sockets yet.
  TEST(startup_defaults, the_host_name_is_the_machine_name) {
    char machine_name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(0, gethostname(machine_name, HOST_NAME_MAX));
    EXPECT_EQ(config::nvhttp.lumivane_name, machine_name);
  }
}  // namespace
