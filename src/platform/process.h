/**
 * @file src/platform/process.h
 * @brief Starting and watching processes: environments, child processes,
 *        process groups and the one entry point that launches a command as
 *        the interactive user.
 *
 * The declarations use no platform type; Windows handles travel as
 * `native_handle_t`.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platf {
  /** A handle of the platform (a Windows HANDLE). */
  using native_handle_t = void *;

  /**
   * @brief Environment variables as an ordered list of name/value entries.
   *
   * Names are compared without regard to the case of ASCII letters, as
   * Windows compares them. Setting a variable removes its old entry and
   * appends the new one at the end, so the order is the order of last change.
   * Not synchronised: one thread at a time.
   */
  class environment_t {
  public:
    struct entry_t {
      std::string name;
      std::string value;
    };

    environment_t() = default;

    /**
     * @brief From "name=value" texts, split at the first '=' after the first
     *        character (so names like "=C:" survive); a text without '=' is a
     *        name with an empty value.
     */
    static environment_t from_strings(const std::vector<std::string> &texts);

    /** The value of the first entry whose name matches; nullptr when none does. */
    const std::string *find(std::string_view name) const;

    /** The spelling of the first entry whose name matches; nullptr when none does. */
    const std::string *find_name(std::string_view name) const;

    /** Replace every entry of that name by one at the end, spelled as given. */
    void set(std::string_view name, std::string_view value);

    /** Remove every entry of that name; true when one was removed. */
    bool erase(std::string_view name);

    const std::vector<entry_t> &entries() const {
      return entries_;
    }

  private:
    std::vector<entry_t> entries_;
  };

  /** True when two variable names are equal ignoring the case of ASCII letters. */
  bool env_names_equal(std::string_view left, std::string_view right);

  /** A copy of the host process's own environment now. */
  environment_t host_environment();

  /** Set a variable of the host's own environment; 0 on success. */
  int set_env(const std::string &name, const std::string &value);

  /** Remove a variable of the host's own environment; 0 on success. */
  int unset_env(const std::string &name);

  /**
   * @brief One started process, held by its handle.
   *
   * Destroying or detaching the object closes the handle and never ends the
   * process. The exit status starts at `still_active` and holds the process's
   * exit code once `running` or `wait` has seen it end. Move-only; one
   * thread at a time.
   */
  class child_t {
  public:
    /** The exit status of a process that has not ended (Windows' STILL_ACTIVE). */
    static constexpr int still_active = 259;

    /** An empty object: no process, exit status `still_active`. */
    child_t() = default;

    /** Takes ownership of a process handle. */
    child_t(native_handle_t process, std::uint32_t process_id);

    ~child_t();
    child_t(child_t &&other) noexcept;
    child_t &operator=(child_t &&other) noexcept;
    child_t(const child_t &) = delete;
    child_t &operator=(const child_t &) = delete;

    /** True while the object holds a process handle. */
    bool valid() const;

    native_handle_t native_handle() const {
      return process_;
    }

    std::uint32_t id() const {
      return process_id_;
    }

    /** The recorded exit status: `still_active` until the end was seen. */
    int exit_code() const {
      return exit_status_;
    }

    /**
     * @brief Look whether the process still runs; when it has ended, record
     *        its exit code.
     * @return false when it has ended, when the object is empty, or when the
     *         query failed (`error` then holds the system error).
     */
    bool running(std::error_code &error);

    /** Wait without time limit for the process to end and record its exit code. */
    void wait(std::error_code &error);

    /** Close the handle; the process runs on unwatched. */
    void detach();

  private:
    native_handle_t process_ = nullptr;
    std::uint32_t process_id_ = 0;
    int exit_status_ = still_active;
  };

  /**
   * @brief A process group (a Windows job object with its completion port).
   *
   * Closing the group's handles ends nothing; destroying an attached group
   * terminates the processes still in it. Move-only; one thread at a time.
   */
  class process_group_t {
  public:
    /** An empty group: no job. */
    process_group_t() = default;

    /**
     * @brief A new job whose children may break away from it, associated with
     *        a new completion port.
     * @return An empty group, after an error line, when the job cannot be set up.
     */
    static process_group_t create();

    ~process_group_t();
    process_group_t(process_group_t &&other) noexcept;
    process_group_t &operator=(process_group_t &&other) noexcept;
    process_group_t(const process_group_t &) = delete;
    process_group_t &operator=(const process_group_t &) = delete;

    bool valid() const {
      return job_ != nullptr;
    }

    native_handle_t native_handle() const {
      return job_;
    }

    /** End every process in the group with exit code 1; a failure is ignored. */
    void terminate();

    /** Stop ending the group's processes on destruction. */
    void detach() {
      attached_ = false;
    }

  private:
    void close();

    native_handle_t job_ = nullptr;
    native_handle_t port_ = nullptr;
    bool attached_ = true;
  };

  /**
   * @brief Start a command on the host's behalf; the one entry point for
   *        starting programs.
   *
   * When the host runs as the system account the command runs in the active
   * console user's session with that user's token (its elevated form when
   * `elevated` is set and the user may elevate) and that user's environment
   * merged into `env`; otherwise with the host's own token. URLs and
   * documents are opened through their registered handlers. Safe to call
   * from any thread.
   *
   * @param interactive Give the command a console window of its own.
   * @param working_dir The child's current folder; empty keeps the host's.
   * @param output When set, the child's standard output and error go to
   *        this file and it has no standard input.
   * @param ec Must be clear on entry (otherwise nothing starts); set to
   *        12 (not enough memory), 13 (permission denied) or 22 (invalid
   *        argument) in the generic category on failure.
   * @param group When set and valid, the child starts inside it.
   * @return The started process, or an empty object on failure.
   */
  child_t run_command(
    bool elevated,
    bool interactive,
    const std::string &cmd,
    const std::filesystem::path &working_dir,
    const environment_t &env,
    std::FILE *output,
    std::error_code &ec,
    process_group_t *group
  );

  /** True while the group's job has an active process; false (after an error line) when that cannot be read. */
  bool group_has_running(native_handle_t job);

  /**
   * @brief Ask every process of the group to close its windows, without waiting.
   * @return true when a window was asked or the group has no process; false
   *         when no window belongs to the group or its processes cannot be listed.
   */
  bool ask_group_to_exit(native_handle_t job);

  /**
   * @brief Open a file (UTF-8 path) for appending, sharing it with other
   *        readers and writers.
   * @return nullptr when it cannot be opened; nothing is logged.
   */
  std::FILE *open_output_file(const std::string &path);
}  // namespace platf
