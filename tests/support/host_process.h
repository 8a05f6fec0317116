/**
 * @file tests/support/host_process.h
 * @brief The real `lumivane` program run as a child process from a copy in a
 *        temporary folder, as an installation holds it, with its standard
 *        input on a pipe (for the pairing PIN) and its resources read from
 *        /proc.
 *
 * The configuration folder is "config" beside the copy; the HID bridge
 * plug-in is copied beside the program, where the host loads it from.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {
  /** What /proc tells of a running process. */
  struct process_usage_t {
    int open_descriptors = 0;
    int threads = 0;
    long resident_kib = 0;
    /** User plus system time, in clock ticks. */
    long long cpu_ticks = 0;
  };

  /** The usage of process `pid`; none when /proc does not have it. */
  std::optional<process_usage_t> read_process_usage(pid_t pid);

  /** Clock ticks per second, for `process_usage_t::cpu_ticks`. */
  long clock_ticks_per_second();

  class host_process_t {
  public:
    /**
     * Copies `program` and the `inputshim.dll` beside it into a fresh folder
     * named after `name`, writes the configuration file from `settings` and
     * an applications file holding "Desktop".
     */
    host_process_t(const std::filesystem::path &program, const std::string &name, const std::map<std::string, std::string> &settings);

    /** Ends a child still running (by its process id) and removes the folder. */
    ~host_process_t();

    host_process_t(const host_process_t &) = delete;
    host_process_t &operator=(const host_process_t &) = delete;

    /**
     * Starts the program in its folder with `arguments`; standard output and
     * error go to one file, standard input comes from a pipe. `environment`
     * is added to the test's own. False when it could not be started.
     */
    bool start(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment = {});

    /** Writes a line to the program's standard input. */
    bool type_line(const std::string &line);

    /** Waits until the log holds `text` at or after `from`; false when it does not within `limit`. */
    bool wait_for_log(const std::string &text, std::chrono::milliseconds limit, std::size_t from = 0) const;

    /** Waits until the program's standard output and error hold `text`; false when they do not within `limit`. */
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit) const;

    /** The child's wait status once it ended within `limit`; empty while it still runs. */
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

    void send(int signal_number) const;

    std::string log() const;
    std::string output() const;

    pid_t pid() const {
      return _pid;
    }

    const std::filesystem::path &root() const {
      return _root;
    }

  private:
    std::filesystem::path _root;
    std::filesystem::path _program;
    pid_t _pid = -1;
    int _stdin = -1;
  };

  /** The exit code of a child that ended normally, or -1 for any other end. */
  int exit_code_of_status(const std::optional<int> &status);
}  // namespace test_support
