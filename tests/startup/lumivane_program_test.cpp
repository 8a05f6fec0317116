/**
 * @file tests/startup/lumivane_program_test.cpp
 * @brief The `lumivane` program's short runs: commands, the usage text and
 *        command lines that do not start the host.
 */
#include <cstdlib>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/startup/installed_host.h"

namespace {
  using test_support::exit_code_of;

  // The version text is looked for in what the program printed, and the missing event-loop line
  // shows that the run ended before the host reached the point where it waits for its services.
  TEST(lumivane_program, version_logs_the_version_line_and_starts_nothing) {
    test_support::installed_host_t host {LUMIVANE_PROGRAM};
    host.start({"--version"});
    EXPECT_EQ(exit_code_of(host.wait_for_exit(test_support::host_patience)), 0);

    // A command logs to the console only.
    const auto log = host.output();
    // The newline directly after "commit: " makes this match just when the commit field is empty.
    EXPECT_NE(log.find("Info: Lumivane version: 2026.921.1 commit: \n"), std::string::npos) << log;
    EXPECT_NE(log.find("Info: Package Publisher: Vendrakel\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("No main thread features enabled"), std::string::npos) << log;
  }

  TEST(lumivane_program, an_unknown_command_lists_the_commands_and_exits_with_7) {
    test_support::installed_host_t host {LUMIVANE_PROGRAM};
    // The first argument is taken as the command. Were --version honoured as well, the exit code
    // would be 0 instead of 7.
    host.start({"--nope", "--version"});
    EXPECT_EQ(exit_code_of(host.wait_for_exit(test_support::host_patience)), 7);

    const auto log = host.output();
    const auto listing = log.find("Fatal: Unknown command: nope\n");
    ASSERT_NE(listing, std::string::npos) << log;
    // Each search starts where the previous line was found, so the commands must be listed after
    // the fatal line and in this order.
    auto position = listing;
    for (const char *line : {"Info: Possible commands:\n", "Info: \tcreds\n", "Info: \thelp\n", "Info: \trestore-nvprefs-undo\n", "Info: \tversion\n"}) {
      position = log.find(line, position);
      // A miss has to stop the loop: npos as the next starting point would make the remaining
      // searches fail as well and hide which line was missing.
      ASSERT_NE(position, std::string::npos) << line << log;
    }
  }

  TEST(lumivane_program, restore_nvprefs_undo_without_a_driver_leaves_the_undo_file_alone) {
    test_support::installed_host_t host {LUMIVANE_PROGRAM};
    const auto program_data = host.root() / "ProgramData";
    std::filesystem::create_directories(program_data / "Lumivane");
    // The text is kept in a variable because the file is compared with it byte for byte after the
    // run.
    const std::string planted = R"({"opengl_swapchain":{"our_value":1,"undo_value":0}})";
    std::ofstream(program_data / "Lumivane" / "nvprefs_undo.json") << planted;

    ::setenv("ProgramData", program_data.c_str(), 1);
    // The child takes its environment when it starts, so ProgramData is set before this call and
    // can be removed right after it without reaching later tests.
    host.start({"--restore-nvprefs-undo"});
    ::unsetenv("ProgramData");
    EXPECT_EQ(exit_code_of(host.wait_for_exit(test_support::host_patience)), 0);

    const auto log = host.output();
    EXPECT_NE(log.find("Info: nvprefs: NvAPI_Initialize() failed, ignore if you don't have NVIDIA video card\n"), std::string::npos) << log;
    std::ifstream undo_file {program_data / "Lumivane" / "nvprefs_undo.json"};
    // The empty braces are the end-of-stream iterator, so the whole file is read. A rewritten file
    // with the same meaning but other spacing would fail here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char> {undo_file}, {}), planted);
  }

  // A running host's log file belongs to it: a second program run for a
  // command must not empty or write it.
  TEST(lumivane_program, commands_leave_the_log_file_alone) {
    const std::vector<std::vector<std::string>> command_lines {
      {"--version"},
      {"--creds", "alice", "secret"},
      {"--help"},
      {"--nope"},
    };
    // Each command line gets an installation of its own, so nothing one run leaves behind can
    // affect the next.
    for (const auto &arguments : command_lines) {
      SCOPED_TRACE(arguments.front());
      test_support::installed_host_t host {LUMIVANE_PROGRAM};
      const std::string host_log = "[2026-01-01 00:00:00.000]: Info: the running host's line\n";
      std::ofstream(host.root() / "config" / "lumivane.log") << host_log;
      host.start(arguments);
      // The codes differ between the command lines, for example 0 for --version and 7 for --nope,
      // so this rules out -1 alone.
      EXPECT_NE(exit_code_of(host.wait_for_exit(test_support::host_patience)), -1);
      // Comparing the whole text catches a log that was emptied as well as one that was appended
      // to.
      EXPECT_EQ(host.log(), host_log);
    }
  }

  TEST(lumivane_program, creds_saves_the_credentials_and_reports_on_the_console) {
    test_support::installed_host_t host {LUMIVANE_PROGRAM};
    host.start({"--creds", "alice", "secret"});
    EXPECT_EQ(exit_code_of(host.wait_for_exit(test_support::host_patience)), 0);
    EXPECT_NE(host.output().find("Info: New credentials have been created\n"), std::string::npos) << host.output();
    std::ifstream state {host.root() / "config" / "lumivane_state.json"};
    std::ostringstream text;
    text << state.rdbuf();
    // The match includes the single space after the colon, so it also depends on how the state
    // file is formatted.
    EXPECT_NE(text.str().find("\"username\": \"alice\""), std::string::npos) << text.str();
  }

  TEST(lumivane_program, creds_on_a_state_file_that_is_json_but_no_object_reports_it_and_keeps_the_file) {
    // Each text is valid JSON with a string, null or an array at the top, so parsing succeeds and
    // the failure comes from the missing object.
    for (const char *content : {"\"x\"", "null", "[]"}) {
      SCOPED_TRACE(content);
      test_support::installed_host_t host {LUMIVANE_PROGRAM};
      const auto state_file = host.root() / "config" / "lumivane_state.json";
      std::ofstream(state_file) << content;
      host.start({"--creds", "alice", "secret"});
      // The code is 0 although nothing was saved; the error line is what tells the caller of the
      // failure.
      EXPECT_EQ(exit_code_of(host.wait_for_exit(test_support::host_patience)), 0) << host.output();

      const auto output = host.output();
      const auto error_line = output.find("Error: Couldn't read user credentials: ");
      EXPECT_NE(error_line, std::string::npos) << output;
      // Searching from the error line ties the file name to that message. If the line was missing,
      // the start is npos and this check fails too.
      EXPECT_NE(output.find("lumivane_state.json", error_line), std::string::npos) << output;
      EXPECT_EQ(output.find("New credentials have been created"), std::string::npos) << output;
      std::ifstream state {state_file};
      EXPECT_EQ(std::string(std::istreambuf_iterator<char> {state}, {}), content);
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
      EXPECT_EQ(exit_code_of(host.wait_for_exit(test_support::host_patience)), 0);
      EXPECT_NE(host.output().find("Usage: "), std::string::npos) << host.output();
    }
  }
}  // namespace
