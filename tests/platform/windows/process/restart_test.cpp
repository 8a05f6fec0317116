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
  /** What a run of the restarting host left. */
  struct host_run_t {
    std::string output;  ///< the host's and the recorder's lines
    int exit_code = -1;  ///< the host's; -1 when it did not exit by itself
  };

  /**
   * Runs the restarting host in `folder`, asking for `requests` restarts,
   * with everything written to its standard output, the recorder's lines
   * included (it inherits the pipe, so the end of the output waits for it
   * too).
   */
  host_run_t run_restarting_host(const std::filesystem::path &folder, bool with_console, int requests = 1) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
      return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    std::vector<std::string> variables {std::string {"RESTART_RECORDER="} + PRINT_ENV_PROGRAM, "LUMIVANE_RESTART_MARK=same environment", "RESTART_REQUESTS=" + std::to_string(requests)};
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
    host_run_t run;
    if (spawned == 0) {
      char buffer[256];
      for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof(buffer))) > 0;) {
        run.output.append(buffer, static_cast<std::size_t>(got));
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipe_ends[0]);
    return run;
  }

  TEST(platform_restart, with_a_console_a_new_copy_starts_with_the_same_line_environment_and_folder) {
    test_support::temp_folder_t folder;
    const auto [output, exit_code] = run_restarting_host(folder.path(), true);
    EXPECT_EQ(exit_code, 0);
    EXPECT_NE(output.find("exit request 0 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("restart 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("cwd=" + folder.path().string() + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("LUMIVANE_RESTART_MARK=same environment\n"), std::string::npos) << output;
  }

  std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  // The web interface's restart asked twice, or the tray's and the web
  // interface's together, before the host has exited: one new copy.
  TEST(platform_restart, two_requests_before_the_exit_start_one_copy) {
    test_support::temp_folder_t folder;
    const auto [output, exit_code] = run_restarting_host(folder.path(), true, 2);
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_EQ(count_of(output, "exit request 0 1\n"), 2u) << output;
    EXPECT_EQ(count_of(output, "cwd=" + folder.path().string() + "\n"), 1u) << output;
  }

  TEST(platform_restart, without_a_console_the_host_only_exits) {
    test_support::temp_folder_t folder;
    const auto [output, exit_code] = run_restarting_host(folder.path(), false);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(output, "exit request 0 1\nrestart 0\n");
  }
}  // namespace
