/**
 * @file src/process/process.h
 * @brief The launcher: the application catalogue and the one application a
 *        client launched, started with its preparation, detached commands
 *        and environment, watched while it runs, and ended gracefully or by
 *        force with its undo commands.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/core/globals.h"
#include "src/process/app_catalogue.h"
#include "src/platform/deinit.h"
#include "src/platform/process.h"

namespace proc {
  /** What a launch takes from the client's launch request, for the launched application's environment. */
  struct launch_request_t {
    int width = 0;
    int height = 0;
    int fps = 0;
    int gcmap = 0;
    int surround_audio_info = 0;  ///< low 16 bits: the channel count
    std::string surround_params;
    bool hdr_mode = false;
    bool sops = false;
    bool host_audio = false;
  };

  /** The time source of the launcher's waits, replaceable so tests need not wait. */
  class launcher_clock_t {
  public:
    virtual ~launcher_clock_t() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    /** Sleep the whole duration (an interrupted sleep is resumed). */
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  };

  /** The steady clock and real sleeps. */
  std::shared_ptr<launcher_clock_t> steady_launcher_clock();

  /**
   * @brief The worker of the application's ending when `running_app_id`
   *        finds it ended (graceful exit, undo commands, app-ended work), and
   *        of the host's work after an ending: a thread of its own, so that
   *        the task pool's worker, which serves every session's input, never
   *        waits for an application. Started by `init`; stopped and joined
   *        when its guard goes.
   */
  extern thread_pool_util::ThreadPool app_end_pool;

  /** Called when a launched application has ended, with its name. */
  using app_ended_hook_t = std::function<void(const std::string &app_name)>;

  /**
   * @brief End a process group: ask its processes to close their windows and
   *        wait up to `timeout` (one-second steps), then end what is left by
   *        force. Detaches the group (when it had active processes) and the
   *        process, so that destroying them ends nothing more.
   */
  void terminate_group(platf::child_t &process, platf::process_group_t &group, std::chrono::seconds timeout, launcher_clock_t &clock);

  /**
   * @brief The catalogue and the launched application.
   *
   * Every operation is serialised by one lock, so any thread may call any of
   * them: the GameStream request threads, the web configuration service, the
   * streaming session's control thread and the main thread. `execute` and
   * `terminate` block their caller while preparation and undo commands run
   * (without time limit) and while a graceful exit is awaited (up to the
   * application's exit timeout). The catalogue and `running_app_id` are read
   * without waiting for them.
   */
  class launcher_t {
  public:
    /**
     * @param pool Where `running_app_id` hands its checks, and so the ending
     *        and undo of an application found ended; must outlive the
     *        launcher's queued checks (the process-wide pool is stopped
     *        before exit).
     */
    explicit launcher_t(std::shared_ptr<launcher_clock_t> clock = steady_launcher_clock(), thread_pool_util::ThreadPool &pool = app_end_pool);

    /** Closes the output file and ends the processes of a group still attached. */
    ~launcher_t();

    launcher_t(const launcher_t &) = delete;
    launcher_t &operator=(const launcher_t &) = delete;

    /**
     * @brief Read the applications file and take its catalogue.
     *
     * A launched application stays tracked: it can still be watched, ended
     * and undone.
     *
     * @return false when the file could not be read (logged); the previous
     *         catalogue stays.
     */
    bool load_catalogue(const std::string &file_name);

    /** Take a catalogue; the launched application stays tracked. */
    void set_catalogue(catalogue_t catalogue);

    /** The applications, in file order. */
    std::vector<app_t> get_apps() const;

    /**
     * @brief The cover image file to serve for an application id;
     *        "assets/box.png" when no application has it or its image is unusable.
     * @throws std::filesystem::filesystem_error when the image's status cannot be read.
     */
    std::string get_app_image(int app_id) const;

    /**
     * @brief End whatever runs, then launch the application with this id.
     * @return 0 on success; 404 when no application has the id; -1 when a
     *         preparation command or the main command failed (the
     *         application is then ended and undone).
     */
    int execute(int app_id, const launch_request_t &request);

    /**
     * @brief The launched application's id while it runs, else 0.
     *
     * An application whose processes have ended is ended and undone here,
     * unless the auto-detach rule keeps it as running.
     */
    int running();

    /**
     * @brief The launched application's id as last published, else 0;
     *        never waits, so request threads may answer while preparation
     *        or undo commands run.
     *
     * The id is published when a launch starts and withdrawn once the
     * application has ended and been undone. While one is published, a
     * check whether it still runs goes to the pool (one at a time); when the
     * check finds it ended, the ending and its undo commands run there. A
     * check that finds another launcher operation under way leaves it to
     * that operation.
     */
    int running_app_id();

    /** End the launched application and run its undo commands in reverse; harmless when nothing runs. */
    void terminate();

    /** The last launched application's name; empty before the first launch. */
    std::string last_app_name() const;

    /**
     * @brief Set what runs when a launched application has ended (the tray
     *        notice and the display revert). It runs with the launcher's
     *        lock held, on the thread that ended the application, and must
     *        not call the launcher.
     */
    void set_app_ended_hook(app_ended_hook_t hook);

  private:
    int running_locked();
    void check_running();
    void terminate_locked();
    bool run_prep_cmds(const platf::environment_t &env);
    void spawn_detached_cmds(const platf::environment_t &env);
    bool start_main_cmd(const platf::environment_t &env);
    void run_undo_cmds();
    platf::environment_t command_env() const;
    std::filesystem::path working_dir_of(const std::string &cmd) const;
    platf::child_t run(const std::string &cmd, bool elevated, const std::filesystem::path &working_dir, const platf::environment_t &env, std::error_code &ec, platf::process_group_t *group);
    std::shared_ptr<const catalogue_t> catalogue() const;

    const std::shared_ptr<launcher_clock_t> clock_;
    thread_pool_util::ThreadPool &pool_;

    /** What `running_app_id` reports; written under `mutex_`. */
    std::atomic<int> published_app_id_ {0};
    /** A check of `running_app_id` is queued and has not started. */
    std::atomic<bool> check_queued_ {false};

    mutable std::mutex catalogue_mutex_;
    std::shared_ptr<const catalogue_t> catalogue_;

    mutable std::mutex mutex_;
    int app_id_ = 0;
    app_t app_;
    std::vector<platf::environment_t::entry_t> launch_env_;
    std::chrono::steady_clock::time_point launch_time_ {};
    bool placebo_ = false;
    platf::child_t process_;
    platf::process_group_t process_group_;
    struct file_closer_t {
      void operator()(std::FILE *file) const;
    };

    std::unique_ptr<std::FILE, file_closer_t> output_file_;
    std::vector<config::prep_cmd_t> prep_done_;
    app_ended_hook_t app_ended_hook_;
  };

  /** The launch variables of one launch, in the order they are set. */
  std::vector<platf::environment_t::entry_t> launch_variables(int app_id, const std::string &app_name, const launch_request_t &request);

  /** The host's one launcher. */
  extern launcher_t launcher;

  /** Read the applications file into `launcher`; a failure keeps the previous catalogue (logged). */
  void refresh(const std::string &file_name);

  /** Ends the launched application when destroyed (at shutdown), then stops `app_end_pool`. */
  class deinit_t: public platf::deinit_t {
  public:
    ~deinit_t() override;
  };

  /** Starts `app_end_pool`; the process-control guard, never empty. */
  std::unique_ptr<platf::deinit_t> init();
}  // namespace proc
