/**
 * @file tests/startup/nvidia_startup_test.cpp
 * @brief NVIDIA profiles through the host's own start-up and exit: a stream
 *        between them leaves the base profile as it was and no undo file; a
 *        run killed while streaming leaves a file that the next start applies.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/startup/installed_host.h"

namespace {
  using test_support::exit_code_of;

  class nvidia_startup_test: public ::testing::Test {
  protected:
    /** Runs the host once with the given environment settings and returns its exit code. */
    int run(test_support::installed_host_t &host, const std::vector<std::pair<const char *, const char *>> &variables) {
      ::setenv("ProgramData", program_data().c_str(), 1);
      for (const auto &[name, value] : variables) {
        ::setenv(name, value, 1);
      }
      host.start({});
      for (const auto &[name, value] : variables) {
        ::unsetenv(name);
      }
      ::unsetenv("ProgramData");
      return exit_code_of(host.wait_for_exit(test_support::host_patience));
    }

    std::filesystem::path program_data() const {
      return host.root() / "ProgramData";
    }

    std::filesystem::path undo_file() const {
      return program_data() / "Lumivane" / "nvprefs_undo.json";
    }

    void SetUp() override {
      std::filesystem::create_directories(program_data());
    }

    test_support::installed_host_t host {NVIDIA_HOST};
  };

  TEST_F(nvidia_startup_test, start_up_stream_and_exit_leave_the_base_profile_as_it_was) {
    EXPECT_EQ(run(host, {{"NVIDIA_BASE_BEFORE", "0"}}), 0);
    const auto output = host.output();
    EXPECT_NE(output.find("base while streaming: 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("base after exit: 0\n"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(undo_file()));
  }

  TEST_F(nvidia_startup_test, a_run_killed_while_streaming_leaves_a_file_the_next_start_applies) {
    EXPECT_EQ(run(host, {{"NVIDIA_BASE_BEFORE", "absent"}, {"NVIDIA_CRASH_WHILE_STREAMING", "1"}}), 3);
    ASSERT_TRUE(std::filesystem::exists(undo_file()));

    // The next start, on a driver that kept what the killed run saved.
    EXPECT_EQ(run(host, {{"NVIDIA_BASE_BEFORE", "1"}}), 0);
    const auto output = host.output();
    EXPECT_NE(output.find("Info: nvprefs: Opened undo file from previous improper termination\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Info: nvprefs: Restored global profile settings from undo file - deleting the file\n"), std::string::npos) << output;
    EXPECT_NE(output.find("base after exit: absent\n"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(undo_file()));
  }
}  // namespace
