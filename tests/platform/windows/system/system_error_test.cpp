/**
 * @file tests/platform/windows/system/system_error_test.cpp
 * @brief Windows errors logged with the system's text, and the render-device path.
 */
#include "src/platform/windows/system/system_error.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {
  TEST(system_error, logs_the_prefix_and_the_system_text) {
    struct case_t {
      DWORD code;
      const char *line;
    };
    const case_t cases[] = {
      {ERROR_ACCESS_DENIED, "Error: DnsServiceRegister(): Access is denied.\r\n"},
      {DNS_ERROR_RCODE_SERVER_FAILURE, "Error: DnsServiceRegister(): DNS server failure.\r\n"},
      // No text for the code: the line ends after the separator.
      {0x2badc0de, "Error: DnsServiceRegister(): \n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.code);
      test_support::log_capture_t log;
      platf::log_system_error("DnsServiceRegister()", c.code);
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }

  TEST(system_error, no_render_device_path_on_windows) {
    EXPECT_TRUE(platf::render_device_path().empty());
  }
}  // namespace
