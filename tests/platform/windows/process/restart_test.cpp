/**
 * @file tests/platform/windows/process/restart_test.cpp
 * @brief Restarting the host: a real child process restarts itself, its
 *        program path pointing at a recorder that prints what it was
 *        started with.
 */
#include <array>
#include <cstdio>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

extern char **environ;

namespace {
  /**
   * Runs the restarting host in `folder` and returns everything written to
   * its standard output, the recorder's lines included (it inherits the
   * pipe, so the end of the output waits for it too).
   */
  std::string run_restarting_host(const std::filesystem::path &folder, bool with_console) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
      return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    std::vector<std::string> variables {std::string {"RESTART_RECORDER="} + PRINT_ENV_PROGRAM, "LUMIVANE_RESTART_MARK=same environment"};
    if (with_console) {
      variables.emplace_back("RESTART_WITH_CONSOLE=1");
    }
    std::vector<char *> env;
    for (auto &variable : variables) {
      env.push_back(variable.data());
    }
    env.push_back(nullptr);
    // The recorder reads this command line: its own arguments are the host's.
    std::string program = RESTART_HOST_PROGRAM;
    std::string cwd_flag = "--cwd";
    std::string mark = "LUMIVANE_RESTART_MARK";
    std::array<char *, 4> argv {program.data(), cwd_flag.data(), mark.data(), nullptr};

    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string output;
    if (spawned == 0) {
      char buffer[256];
      for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
      }
      int status = 0;
      ::waitpid(child, &status, 0);
    }
    ::close(pipe_ends[0]);
    return output;
  }

  TEST(platform_restart, with_a_console_a_new_copy_starts_with_the_same_line_environment_and_folder) {
    test_support::temp_folder_t folder;
    const auto output = run_restarting_host(folder.path(), true);
    EXPECT_NE(output.find("exit request 0 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("restart 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("cwd=" + folder.path().string() + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("LUMIVANE_RESTART_MARK=same environment\n"), std::string::npos) << output;
  }

  TEST(platform_restart, without_a_console_the_host_only_exits) {
    test_support::temp_folder_t folder;
    const auto output = run_restarting_host(folder.path(), false);
    EXPECT_EQ(output, "exit request 0 1\nrestart 0\n");
  }
}  // namespace
