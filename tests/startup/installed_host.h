/**
 * @file tests/startup/installed_host.h
 * @brief A host program copied into a temporary folder, as an installation
 *        holds it, and run there as a child process.
 *
 * The configuration folder is "config" beside the program, so the copy
 * keeps its configuration, log and state inside the temporary folder.
 */
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/installed_assets.h"

namespace test_support {
  /**
   * How long a test waits for a host program to reach a point of its run: a
   * log line that says it runs, or its exit. A loaded machine's sanitizer
   * build has taken about 20 seconds to start, so the bound is only reached
   * when the program hangs, and then fails the test instead of the run.
   */
  inline constexpr std::chrono::seconds host_patience {120};

  class installed_host_t {
  public:
    /** Copies `program` into a fresh folder and gives it an applications file. */
    explicit installed_host_t(const std::filesystem::path &program):
        _root {std::filesystem::temp_directory_path() / ("lumivane-host-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name())} {
      std::filesystem::remove_all(_root);
      std::filesystem::create_directories(_root / "config");
      _program = _root / "lumivane";
      std::filesystem::copy_file(program, _program);
      link_assets(_root);
      std::ofstream(_root / "config" / "apps.json") << R"({"env": {}, "apps": []})";
    }

    /** Ends a child still running (by its process id) and removes the folder. */
    ~installed_host_t() {
      if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
      }
      std::filesystem::remove_all(_root);
    }

    installed_host_t(const installed_host_t &) = delete;
    installed_host_t &operator=(const installed_host_t &) = delete;

    /** Starts the program with these arguments, in its folder; standard output and error go to one file. */
    void start(const std::vector<std::string> &arguments) {
      std::vector<std::string> texts {_program.string()};
      texts.insert(texts.end(), arguments.begin(), arguments.end());
      std::vector<char *> argv;
      for (auto &text : texts) {
        argv.push_back(text.data());
      }
      argv.push_back(nullptr);

      const auto output_path = (_root / "output.txt").string();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addchdir_np(&actions, _root.c_str());
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      const auto spawned = posix_spawn(&_pid, _program.c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ASSERT_EQ(spawned, 0);
    }

    /** The child's wait status once it ended within `limit`; empty while it still runs. */
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      do {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
          _pid = -1;
          return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {5});
      } while (std::chrono::steady_clock::now() < deadline);
      return std::nullopt;
    }

    /** Waits until the log holds `text`; false when it does not within `limit`. */
    bool wait_for_log(const std::string &text, std::chrono::milliseconds limit) const {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      do {
        if (log().find(text) != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      } while (std::chrono::steady_clock::now() < deadline);
      return false;
    }

    void send(int signal_number) const {
      ASSERT_GT(_pid, 0);
      ::kill(_pid, signal_number);
    }

    std::string log() const {
      return read(_root / "config" / "lumivane.log");
    }

    /** The installation's folder (configuration, log and state live in its "config"). */
    const std::filesystem::path &root() const {
      return _root;
    }

    std::string output() const {
      return read(_root / "output.txt");
    }

  private:
    static std::string read(const std::filesystem::path &path) {
      std::ifstream file {path, std::ios::binary};
      std::ostringstream content;
      content << file.rdbuf();
      return content.str();
    }

    std::filesystem::path _root;
    std::filesystem::path _program;
    pid_t _pid = -1;
  };

  /** The exit code of a child that ended normally, or -1 for any other end. */
  inline int exit_code_of(const std::optional<int> &status) {
    if (!status || !WIFEXITED(*status)) {
      return -1;
    }
    return WEXITSTATUS(*status);
  }
}  // namespace test_support
