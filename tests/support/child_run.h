/**
 * @file tests/support/child_run.h
 * @brief Runs a program as a child process with its standard output and
 *        error in files, and helpers for running Windows programs under
 *        wine in a throwaway prefix.
 */
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace test_support {
  /** What one run left. `exit_code` is -1 unless the program ended by itself with an exit. */
  struct child_run_t {
    std::string out;
    std::string err;
    bool ended_by_itself = false;
    int exit_code = -1;
  };

  /**
   * @brief Starts `words` (program first, found on PATH) in its own process
   *        group, in `working_folder` (the caller's when empty), standard
   *        input from /dev/null and output and error into "stdout.txt" and
   *        "stderr.txt" of `capture_folder`. Stops waiting once the program
   *        ended, `finished` holds or `bound` passed, then kills the group.
   */
  template <class finished_t>
  child_run_t run_until(const std::vector<std::string> &words, const std::filesystem::path &working_folder, const std::filesystem::path &capture_folder, finished_t finished, std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto out_file = capture_folder / "stdout.txt";
    const auto err_file = capture_folder / "stderr.txt";
    // Emptied before the start, so nothing of an earlier run counts.
    std::ofstream {out_file, std::ios::trunc};
    std::ofstream {err_file, std::ios::trunc};
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) {
        ::_exit(126);
      }
      const int null = ::open("/dev/null", O_RDWR);
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<std::string> arguments = words;
      std::vector<char *> argv;
      for (auto &word : arguments) {
        argv.push_back(word.data());
      }
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // Set here too, so the group exists whenever the kill below comes.
    ::setpgid(child, child);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    child_run_t run;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline && !finished()) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        run.ended_by_itself = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!run.ended_by_itself) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    if (run.ended_by_itself && WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
    }
    run.out = read_text(out_file);
    run.err = read_text(err_file);
    return run;
  }

  /** Runs `words` to its end (at most `bound`). */
  inline child_run_t run_to_end(const std::vector<std::string> &words, const std::filesystem::path &working_folder, const std::filesystem::path &capture_folder, std::chrono::seconds bound = std::chrono::seconds(120)) {
    return run_until(words, working_folder, capture_folder, [] { return false; }, bound);
  }

  namespace wine {
    inline bool installed() {
      return std::system("command -v wine >/dev/null 2>&1") == 0;
    }

    /// The environment of every wine command: the prefix, no display, no
    /// downloads of wine's own add-ons, no debug output.
    inline void use_prefix(const std::filesystem::path &prefix) {
      ::setenv("WINEPREFIX", prefix.c_str(), 1);
      ::setenv("WINEDEBUG", "-all", 1);
      ::setenv("WINEDLLOVERRIDES", "mscoree=;mshtml=", 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
    }

    /// Runs a shell command with its output discarded, killed after 300 s.
    inline int run_quietly(const std::string &command) {
      return std::system(("timeout -s KILL 300 " + command + " >/dev/null 2>&1").c_str());
    }

    /// Creates the prefix `use_prefix` named; true when it is ready.
    inline bool create_prefix(const std::filesystem::path &prefix) {
      use_prefix(prefix);
      return run_quietly("wineboot -i") == 0 && std::filesystem::exists(prefix / "drive_c");
    }

    /// Ends the prefix's wineserver and so every program still running in it.
    inline void stop_prefix() {
      run_quietly("wineserver -k");
    }

    /// The Windows path of a Linux path, through wine's drive Z:.
    inline std::string windows_path(const std::filesystem::path &path) {
      std::string text = "Z:" + path.string();
      for (auto &character : text) {
        if (character == '/') {
          character = '\\';
        }
      }
      return text;
    }
  }  // namespace wine
}  // namespace test_support
