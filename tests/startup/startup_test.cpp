/**
 * @file tests/startup/startup_test.cpp
 * @brief The lines start-up logs about the product's publisher.
 */
#include "src/startup/startup.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {
  TEST(startup_lines, publisher_lines) {
    test_support::log_capture_t log;
    log_publisher_info();
    EXPECT_TRUE(log.contains("Package Publisher: Vendrakel\n"));
    EXPECT_TRUE(log.contains("Publisher Website: \n"));
    EXPECT_TRUE(log.contains("Get support: about:blank\n"));
  }
}  // namespace
