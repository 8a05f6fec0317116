/**
 * @file src/process/process.cpp
 * @brief Launching, watching and ending the client's application.
 */
#include "src/process/process.h"

#include <algorithm>
#include <array>
#include <thread>

#include "src/process/app_ids.h"
#include "src/process/command_working_dir.h"
#include "src/core/logging.h"
#include "src/platform/common.h"

namespace proc {
  namespace {
    /** An application that exits with code 0 this soon after its launch is taken to have handed over to another process. */
    constexpr std::chrono::seconds auto_detach_window {5};
    // Serves as both the sleep and the amount taken off the remaining time, so the timeout counts
    // steps rather than measured time.
    constexpr std::chrono::seconds graceful_exit_step {1};

    /** Every variable a launch sets; none of them is inherited from an earlier launch or from the host. */
    constexpr std::array<const char *, 11> launch_variable_names {
      "LUMIVANE_APP_ID",
      "LUMIVANE_APP_NAME",
      "LUMIVANE_CLIENT_WIDTH",
      "LUMIVANE_CLIENT_HEIGHT",
      "LUMIVANE_CLIENT_FPS",
      "LUMIVANE_CLIENT_HDR",
      "LUMIVANE_CLIENT_GCMAP",
      "LUMIVANE_CLIENT_HOST_AUDIO",
      "LUMIVANE_CLIENT_ENABLE_SOPS",
      "LUMIVANE_CLIENT_AUDIO_CONFIGURATION",
      "LUMIVANE_CLIENT_AUDIO_SURROUND_PARAMS",
    };

    class steady_launcher_clock_t: public launcher_clock_t {
    public:
      std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
      }

      void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
      }
    };

    const char *bool_text(bool value) {
      return value ? "true" : "false";
    }

    /** The audio layout named by a channel count; nullptr for a count without a name. */
    const char *audio_configuration(int channels) {
      switch (channels) {
        case 2:
          return "2.0";
        case 6:
          return "5.1";
        case 8:
          return "7.1";
        default:
          return nullptr;
      }
    }
  }  // namespace

  // Before the launcher, which refers to it.
  thread_pool_util::ThreadPool app_end_pool;
  launcher_t launcher;

  std::shared_ptr<launcher_clock_t> steady_launcher_clock() {
    return std::make_shared<steady_launcher_clock_t>();
  }

  // Nine variables are set for each launch and the surround parameters even when empty; the audio
  // configuration is left out when the channel count has no name.
  std::vector<platf::environment_t::entry_t> launch_variables(int app_id, const std::string &app_name, const launch_request_t &request) {
    std::vector<platf::environment_t::entry_t> variables {
      {"LUMIVANE_APP_ID", std::to_string(app_id)},
      {"LUMIVANE_APP_NAME", app_name},
      {"LUMIVANE_CLIENT_WIDTH", std::to_string(request.width)},
      {"LUMIVANE_CLIENT_HEIGHT", std::to_string(request.height)},
      {"LUMIVANE_CLIENT_FPS", std::to_string(request.fps)},
      {"LUMIVANE_CLIENT_HDR", bool_text(request.hdr_mode)},
      {"LUMIVANE_CLIENT_GCMAP", std::to_string(request.gcmap)},
      {"LUMIVANE_CLIENT_HOST_AUDIO", bool_text(request.host_audio)},
      {"LUMIVANE_CLIENT_ENABLE_SOPS", bool_text(request.sops)},
    };
    // The mask drops the high half before the lookup: 0x3F0006 becomes 6 and gives "5.1", while a
    // count of 4 gives nullptr and adds no variable.
    if (const auto *layout = audio_configuration(request.surround_audio_info & 0xFFFF)) {
      variables.push_back({"LUMIVANE_CLIENT_AUDIO_CONFIGURATION", layout});
    }
    variables.push_back({"LUMIVANE_CLIENT_AUDIO_SURROUND_PARAMS", request.surround_params});
    return variables;
  }

  void terminate_group(platf::child_t &process, platf::process_group_t &group, std::chrono::seconds timeout, launcher_clock_t &clock) {
    // When nothing in the group runs any more, the asking, waiting and forced end are all skipped,
    // the group is left attached, and only the process is detached below.
    if (group.valid() && platf::group_has_running(group.native_handle())) {
      if (timeout <= std::chrono::seconds::zero()) {
        BOOST_LOG(info) << "No graceful exit timeout was specified for this app. Forcefully terminating the app's processes.";
      } else if (platf::ask_group_to_exit(group.native_handle())) {
        BOOST_LOG(info) << "Successfully requested the app to exit. Waiting up to " << timeout.count() << " seconds for it to close.";
        // The running check comes before the time check, so an exit during the last step still
        // counts as graceful. A timeout of 3 gives four checks (at 3, 2, 1 and 0 remaining) with
        // three sleeps between them.
        for (auto remaining = timeout;; remaining -= graceful_exit_step) {
          if (!platf::group_has_running(group.native_handle())) {
            BOOST_LOG(info) << "All app processes have successfully exited.";
            break;
          }
          if (remaining <= std::chrono::seconds::zero()) {
            BOOST_LOG(warning) << "App did not fully exit within the timeout. Terminating the app's remaining processes.";
            break;
          }
          clock.sleep_for(graceful_exit_step);
        }
      } else {
        BOOST_LOG(info) << "App did not respond to a graceful termination request. Forcefully terminating the app's processes.";
      }
      // Reached on each path above, including after a graceful exit. Ending must come before
      // detaching, because detaching gives up the hold on the group.
      group.terminate();
      group.detach();
    }
    if (process.valid()) {
      process.detach();
    }
  }

  void launcher_t::file_closer_t::operator()(std::FILE *file) const {
    std::fclose(file);
  }

  // Starts with an empty catalogue instead of a null pointer, so readers can dereference the
  // result of catalogue() before any file has been loaded.
  launcher_t::launcher_t(std::shared_ptr<launcher_clock_t> clock, thread_pool_util::ThreadPool &pool):
      clock_ {std::move(clock)},
      pool_ {pool},
      catalogue_ {std::make_shared<const catalogue_t>()} {
  }

  launcher_t::~launcher_t() = default;

  bool launcher_t::load_catalogue(const std::string &file_name) {
    // Parsing happens before any lock is taken, so readers keep using the previous catalogue
    // meanwhile and a failed parse leaves it untouched.
    auto parsed = parse(file_name);
    if (!parsed) {
      return false;
    }
    set_catalogue(std::move(*parsed));
    return true;
  }

  // Swaps the whole catalogue instead of editing it. A reader that already took the old pointer
  // keeps a consistent, immutable copy until it lets go, and catalogue_mutex_ is held only for the
  // pointer exchange.
  void launcher_t::set_catalogue(catalogue_t catalogue) {
    auto replacement = std::make_shared<const catalogue_t>(std::move(catalogue));
    std::lock_guard lock {catalogue_mutex_};
    catalogue_ = std::move(replacement);
  }

  std::shared_ptr<const catalogue_t> launcher_t::catalogue() const {
    std::lock_guard lock {catalogue_mutex_};
    return catalogue_;
  }

  std::vector<app_t> launcher_t::get_apps() const {
    return catalogue()->apps;
  }

  std::string launcher_t::get_app_image(int app_id) const {
    // This local pointer keeps the snapshot alive while the iterator below points into it, even if
    // another thread replaces the catalogue.
    const auto current = catalogue();
    const auto id = std::to_string(app_id);
    const auto found = std::find_if(current->apps.begin(), current->apps.end(), [&id](const app_t &app) {
      return app.id == id;
    });
    return resolve_app_image(found == current->apps.end() ? std::string {} : found->image_path);
  }

  // Ending an application leaves app_ in place, so the name outlives it. This takes mutex_ and
  // therefore waits for a launch or ending under way, unlike running_app_id.
  std::string launcher_t::last_app_name() const {
    std::lock_guard lock {mutex_};
    return app_.name;
  }

  void launcher_t::set_app_ended_hook(app_ended_hook_t hook) {
    std::lock_guard lock {mutex_};
    app_ended_hook_ = std::move(hook);
  }

  // Starts from the catalogue current at the time of the call, not the one at launch: undo
  // commands run after a reload see the new catalogue's environment plus the variables of their
  // own launch. Call with mutex_ held, as launch_env_ is read.
  platf::environment_t launcher_t::command_env() const {
    auto env = catalogue()->env;
    // Erasing all the names first matters for those a launch leaves out: without it, an audio
    // configuration already in the catalogue's environment would show through when the channel
    // count has no name.
    for (const auto *name : launch_variable_names) {
      env.erase(name);
    }
    for (const auto &variable : launch_env_) {
      env.set(variable.name, variable.value);
    }
    return env;
  }

  // The application's own folder, when set, applies to its preparation, detached and undo commands
  // as well as its main command; otherwise each command gets a folder worked out from its own
  // text.
  std::filesystem::path launcher_t::working_dir_of(const std::string &cmd) const {
    if (!app_.working_dir.empty()) {
      return app_.working_dir;
    }
    return command_working_dir(cmd);
  }

  // Shared by all command kinds. Only the main command passes a group, so the group checks and the
  // forced ending do not cover preparation, detached or undo commands. The output file is null
  // when the application names none.
  platf::child_t launcher_t::run(const std::string &cmd, bool elevated, const std::filesystem::path &working_dir, const platf::environment_t &env, std::error_code &ec, platf::process_group_t *group) {
    return platf::run_command(elevated, true, cmd, working_dir, env, output_file_.get(), ec, group);
  }

  // Holds mutex_ from start to finish, so the steps below cannot interleave with a check or
  // another launch. The order matters: the application's fields are filled first, because the
  // helpers and terminate_locked read them.
  int launcher_t::execute(int app_id, const launch_request_t &request) {
    std::lock_guard lock {mutex_};
    // Runs before the lookup, so a request for an unknown id still ends the current application
    // and then returns 404.
    terminate_locked();

    const auto current = catalogue();
    const auto id = std::to_string(app_id);
    const auto found = std::find_if(current->apps.begin(), current->apps.end(), [&id](const app_t &app) {
      return app.id == id;
    });
    if (found == current->apps.end()) {
      BOOST_LOG(error) << "Couldn't find app with ID [" << app_id << ']';
      return 404;
    }

    app_id_ = app_id;
    // Published before the preparation commands, so running_app_id already reports the application
    // while they run.
    published_app_id_ = app_id;
    // A copy, so a later catalogue reload cannot change the exit timeout, working folder or flags
    // of the launched application.
    app_ = *found;
    prep_done_.clear();
    launch_env_ = launch_variables(app_id_, app_.name, request);

    if (!app_.output.empty() && app_.output != "null") {
      output_file_.reset(platf::open_output_file(app_.output));
    }

    const auto env = command_env();
    if (!run_prep_cmds(env)) {
      // Undoes only the preparation recorded so far. The id is already set, so the app-ended hook
      // is called for a failed launch too.
      terminate_locked();
      return -1;
    }
    spawn_detached_cmds(env);
    if (!start_main_cmd(env)) {
      terminate_locked();
      return -1;
    }

    // Taken after the main command has started, so slow preparation does not use up the
    // auto-detach window.
    launch_time_ = clock_->now();
    return 0;
  }

  // Runs the commands in order and records each finished one in prep_done_, which is what
  // run_undo_cmds later works from. If the second of three exits with code 1, the launch fails and
  // only the first one's undo command runs.
  bool launcher_t::run_prep_cmds(const platf::environment_t &env) {
    for (const auto &prep_cmd : app_.prep_cmds) {
      if (prep_cmd.do_cmd.empty()) {
        // Nothing to do, but its undo command still runs at the end.
        prep_done_.push_back(prep_cmd);
        continue;
      }

      BOOST_LOG(info) << "Executing Do Cmd: [" << prep_cmd.do_cmd << ']';
      std::error_code ec;
      auto child = run(prep_cmd.do_cmd, prep_cmd.elevated, working_dir_of(prep_cmd.do_cmd), env, ec, nullptr);
      if (ec) {
        BOOST_LOG(error) << "Couldn't run [" << prep_cmd.do_cmd << "]: System: " << ec.message();
        if (app_.cmd.empty() && ec == std::errc::permission_denied) {
          // The desktop streams without the user's token; this command did
          // not run, so its undo command must not run either.
          continue;
        }
        return false;
      }

      child.wait(ec);
      if (ec) {
        BOOST_LOG(error) << '[' << prep_cmd.do_cmd << "] wait failed with error code [" << ec.category().name() << ':' << ec.value() << ']';
        return false;
      }
      if (child.exit_code() != 0) {
        BOOST_LOG(error) << '[' << prep_cmd.do_cmd << "] exited with code [" << child.exit_code() << ']';
        return false;
      }
      prep_done_.push_back(prep_cmd);
    }
    return true;
  }

  // Best effort: a command that cannot be spawned is logged and skipped, and the launch goes on.
  // Started children are detached at once and not tracked, so they have no part in whether the
  // application counts as running.
  void launcher_t::spawn_detached_cmds(const platf::environment_t &env) {
    for (const auto &cmd : app_.detached) {
      const auto working_dir = working_dir_of(cmd);
      BOOST_LOG(info) << "Spawning [" << cmd << "] in [" << quoted_path(working_dir) << ']';
      std::error_code ec;
      auto child = run(cmd, app_.elevated, working_dir, env, ec, nullptr);
      if (ec) {
        BOOST_LOG(warning) << "Couldn't spawn [" << cmd << "]: System: " << ec.message();
        continue;
      }
      child.detach();
    }
  }

  bool launcher_t::start_main_cmd(const platf::environment_t &env) {
    if (app_.cmd.empty()) {
      BOOST_LOG(info) << "Executing [Desktop]";
      // With no process to watch, this flag alone makes running_locked report the application
      // until terminate_locked clears it.
      placebo_ = true;
      return true;
    }

    const auto working_dir = working_dir_of(app_.cmd);
    BOOST_LOG(info) << "Executing: [" << app_.cmd << "] in [" << quoted_path(working_dir) << ']';
    if (!process_group_.valid()) {
      // Without its group the application could not be watched or ended.
      process_group_ = platf::process_group_t::create();
      if (!process_group_.valid()) {
        return false;
      }
    }

    process_ = {};
    std::error_code ec;
    process_ = run(app_.cmd, app_.elevated, working_dir, env, ec, &process_group_);
    if (ec) {
      BOOST_LOG(warning) << "Couldn't run [" << app_.cmd << "]: System: " << ec.message();
      return false;
    }
    return true;
  }

  int launcher_t::running() {
    std::lock_guard lock {mutex_};
    return running_locked();
  }

  int launcher_t::running_app_id() {
    const int app_id = published_app_id_;
    // The exchange returns the earlier value, so of several simultaneous callers only the one that
    // saw false queues a check. With no published id the flag is not touched.
    if (app_id > 0 && !check_queued_.exchange(true)) {
      pool_.push([this]() {
        check_running();
      });
    }
    return app_id;
  }

  void launcher_t::check_running() {
    // Cleared before the lock attempt: if the early return below left it set, running_app_id would
    // not queue another check.
    check_queued_ = false;
    std::unique_lock lock {mutex_, std::try_to_lock};
    if (!lock.owns_lock()) {
      // A launch or an ending is under way; it publishes the outcome itself.
      return;
    }
    running_locked();
  }

  // Needs mutex_ held, and does more than report: it may end the application and run its undo
  // commands. The tests go from the placebo flag to the group, the main process, the auto-detach
  // rule and finally the ending, and the first that applies decides.
  int launcher_t::running_locked() {
    if (placebo_) {
      return app_id_;
    }
    // With wait_all, a main process that starts others and exits does not end the application
    // while anything in its group still runs.
    if (app_.wait_all && process_group_.valid() && platf::group_has_running(process_group_.native_handle())) {
      return app_id_;
    }

    // The exit code is only a first hint and running() decides. A plain "not running" falls
    // through to the exit handling below, while an error ends the application here.
    if (process_.valid() && process_.exit_code() == platf::child_t::still_active) {
      std::error_code ec;
      if (process_.running(ec)) {
        return app_id_;
      }
      if (ec) {
        BOOST_LOG(error) << "running error: " << ec.value();
        terminate_locked();
        return 0;
      }
    }

    // The comparison is strict: code 0 after 3 seconds keeps the application as running, but code
    // 0 after exactly 5 seconds, or code 1 after 3, does not. The group stays attached, so
    // terminate_locked can still end processes left in it.
    if (app_.auto_detach && process_.exit_code() == 0 && clock_->now() - launch_time_ < auto_detach_window) {
      BOOST_LOG(info) << "App exited gracefully within 5 seconds of launch. Treating the app as a detached command.";
      BOOST_LOG(info) << "Adjust this behavior in the Applications tab or apps.json if this is not what you want.";
      placebo_ = true;
      return app_id_;
    }

    // No process is held, for example after an earlier ending, so there is nothing to end again.
    if (!process_.valid()) {
      return 0;
    }

    BOOST_LOG(info) << "App exited with code [" << process_.exit_code() << ']';
    // Needed although the main process is gone: it ends what remains in the group, runs the undo
    // commands and withdraws the published id.
    terminate_locked();
    return 0;
  }

  void launcher_t::terminate() {
    std::lock_guard lock {mutex_};
    terminate_locked();
  }

  // Needs mutex_ held. The processes end before the undo commands run, and the output file closes
  // after them because run() hands it to them as well. Both ids are reset last, since the hook
  // condition still needs app_id_.
  void launcher_t::terminate_locked() {
    const std::chrono::seconds exit_timeout {app_.exit_timeout};
    placebo_ = false;
    terminate_group(process_, process_group_, exit_timeout, *clock_);
    process_ = {};
    process_group_ = {};

    run_undo_cmds();
    output_file_.reset();

    // The name survives an ending, so the id test is what stops a second call, such as the one at
    // the start of the next execute, from reporting the same application again.
    if (!app_.name.empty() && app_id_ > 0 && app_ended_hook_) {
      app_ended_hook_(app_.name);
    }
    app_id_ = -1;
    published_app_id_ = 0;
  }

  // Undoes in reverse: preparation A, B, C is undone C, B, A. A failing undo command is logged and
  // the rest still run. Clearing the list at the end keeps a later ending from repeating them.
  void launcher_t::run_undo_cmds() {
    if (prep_done_.empty()) {
      return;
    }
    const auto env = command_env();
    for (auto prep_cmd = prep_done_.rbegin(); prep_cmd != prep_done_.rend(); ++prep_cmd) {
      if (prep_cmd->undo_cmd.empty()) {
        continue;
      }
      BOOST_LOG(info) << "Executing Undo Cmd: [" << prep_cmd->undo_cmd << ']';
      std::error_code ec;
      auto child = run(prep_cmd->undo_cmd, prep_cmd->elevated, working_dir_of(prep_cmd->undo_cmd), env, ec, nullptr);
      // Waiting reuses the same error code, so the test below covers both a failed start and a
      // failed wait.
      if (!ec) {
        child.wait(ec);
      }
      if (ec) {
        BOOST_LOG(warning) << "System: " << ec.message();
        continue;
      }
      if (child.exit_code() != 0) {
        BOOST_LOG(warning) << "Return code [" << child.exit_code() << ']';
      }
    }
    prep_done_.clear();
  }

  void refresh(const std::string &file_name) {
    launcher.load_catalogue(file_name);
  }

  deinit_t::~deinit_t() {
    // Takes the launcher's lock, so it first waits for a launch or ending in progress.
    launcher.terminate();
    // Runs what is queued (the work after this ending, a check under way) first.
    app_end_pool.stop();
    app_end_pool.join();
  }

  std::unique_ptr<platf::deinit_t> init() {
    // A single worker, so checks and the work after an ending run one after another.
    app_end_pool.start(1, [](const std::string &) {
      platf::set_thread_name("proc::app_end");
    });
    return std::make_unique<deinit_t>();
  }
}  // namespace proc
