/**
 * @file tests/startup/lumivane_program_test.cpp
 * @brief The `lumivane` program's short runs: commands, the usage text and
 *        command lines that do not start the host.
 */
#include <gtest/gtest.h>

#include "tests/startup/installed_host.h"

namespace {
  using namespace std::chrono_literals;
  using test_support::exit_code_of;

  constexpr auto short_run_limit = 10s;

  TEST(lumivane_program, version_logs_the_version_line_and_starts_nothing) {
    test_support::installed_host_t host {LUMIVANE_PROGRAM};
    host.start({"--version"});
    EXPECT_EQ(exit_code_of(host.wait_for_exit(short_run_limit)), 0);

    const auto log = host.log();
    EXPECT_NE(log.find("Info: Lumivane version: 2026.921.1 commit: \n"), std::string::npos) << log;
    EXPECT_NE(log.find("Info: Package Publisher: Vendrakel\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("No main thread features enabled"), std::string::npos) << log;
  }

  TEST(lumivane_program, an_unknown_command_lists_the_commands_and_exits_with_7) {
    test_support::installed_host_t host {LUMIVANE_PROGRAM};
    host.start({"--nope", "--version"});
    EXPECT_EQ(exit_code_of(host.wait_for_exit(short_run_limit)), 7);

    const auto log = host.log();
    const auto listing = log.find("Fatal: Unknown command: nope\n");
    ASSERT_NE(listing, std::string::npos) << log;
    auto position = listing;
    for (const char *line : {"Info: Possible commands:\n", "Info: \tcreds\n", "Info: \thelp\n", "Info: \trestore-nvprefs-undo\n", "Info: \tversion\n"}) {
      position = log.find(line, position);
      ASSERT_NE(position, std::string::npos) << line << log;
    }
  }

  // A command line that ends the run before the host starts exits with 0,
  // whether it asked for the usage text or could not be used: callers of
  // the program rely on that code.
  TEST(lumivane_program, runs_ended_by_the_command_line_exit_with_0) {
    for (const char *argument : {"--help", "-x", "=5"}) {
      SCOPED_TRACE(argument);
      test_support::installed_host_t host {LUMIVANE_PROGRAM};
      host.start({argument});
      EXPECT_EQ(exit_code_of(host.wait_for_exit(short_run_limit)), 0);
      EXPECT_NE(host.output().find("Usage: "), std::string::npos) << host.output();
    }
  }
}  // namespace
