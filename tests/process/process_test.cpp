/**
 * @file tests/process/process_test.cpp
 * @brief The launcher with real child processes: preparation and undo
 *        commands, the launched application's environment, the auto-detach
 *        rule, graceful then forced termination, and catalogue reloads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <winsim/core.h>
#include <winsim/process.h>

#include "src/process/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  using namespace std::chrono_literals;

  /**
   * Time moves only when the launcher sleeps or the test says so. A sleep
   * also waits a little for real, so that processes asked to exit can do so.
   */
  class fake_clock_t: public proc::launcher_clock_t {
  public:
    // The lock is needed because the pollers in the thread test and the launching thread may read
    // the clock while a sleep moves it.
    std::chrono::steady_clock::time_point now() override {
      std::lock_guard lock {mutex_};
      return now_;
    }

    // The real wait comes before the lock, so other threads can still read or advance the clock
    // during those 20 ms. Fake time then moves by the whole requested duration: a sleep of one
    // second costs the test 20 ms.
    void sleep_for(std::chrono::nanoseconds duration) override {
      std::this_thread::sleep_for(real_sleep);
      std::lock_guard lock {mutex_};
      now_ += duration;
      // Tests on graceful termination read this count to tell how long the launcher waited. The
      // clock lives as long as the fixture, so a test with several launches has to compare two
      // readings.
      ++sleeps_;
    }

    void advance(std::chrono::nanoseconds duration) {
      std::lock_guard lock {mutex_};
      now_ += duration;
    }

    int sleeps() {
      std::lock_guard lock {mutex_};
      return sleeps_;
    }

    static constexpr auto real_sleep = 20ms;

  private:
    std::mutex mutex_;
    // The start lies one hour past the epoch, so a time read from this clock differs from a
    // default-constructed time_point.
    std::chrono::steady_clock::time_point now_ {1h};
    int sleeps_ = 0;
  };

  // Adds the quotes that keep a path with spaces together as one argument. Quotes inside the text
  // are not escaped, so the text must not contain any.
  std::string quoted(const std::string &text) {
    return '"' + text + '"';
  }

  // Builds the command line of a program that ends after the given time with the given code;
  // exit_after(0, 2) is the quoted path followed by 0 2. The same string serves as the command in
  // the catalogue and as the expected text in the log.
  std::string exit_after(int milliseconds, int code) {
    return quoted(EXIT_AFTER_PROGRAM) + ' ' + std::to_string(milliseconds) + ' ' + std::to_string(code);
  }

  // A command whose only trace is one line in the output file. As the commands of an application
  // share that file, the order of the lines shows the order in which the commands ran.
  std::string print_text(const std::string &text) {
    return quoted(PRINT_ENV_PROGRAM) + " --text " + quoted(text);
  }

  /** JSON text of a string: only quotes and backslashes occur in the tests' commands. */
  std::string json(const std::string &text) {
    // A command such as "a" 1 becomes "\"a\" 1", with the outer quotes included. Control
    // characters pass through unchanged, so a line break in the text would give invalid JSON.
    std::string escaped = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        escaped += '\\';
      }
      escaped += c;
    }
    return escaped + '"';
  }

  /** A launcher on a fake clock whose applications file the test writes. */
  class launcher_test: public ::testing::Test {
  protected:
    void SetUp() override {
      // The state of the simulated system is shared by the whole process, so creations, planted
      // errors and settings of an earlier test have to go first.
      winsim::reset_all();
      // The hook runs on whichever thread ends the application, hence the lock around the list.
      launcher_.set_app_ended_hook([this](const std::string &name) {
        std::lock_guard lock {ended_mutex_};
        ended_.push_back(name);
      });
    }

    void TearDown() override {
      // Ending comes before the reset, because it may still start undo commands and act on
      // processes that the simulated system has on record.
      launcher_.terminate();
      winsim::reset_all();
    }

    /** Loads one application from its JSON members (without braces); returns its id. */
    int load_app(const std::string &members) {
      // The comma after the output member is added here, so the members must be neither empty nor
      // start with a comma. The output path is the same for each application loaded this way, so
      // text from several launches gathers in one file.
      const auto file = folder_.write("apps.json", R"({"env": {}, "apps": [{"name": "Game", "output": )" + json(output_.string()) + ", " + members + "}]}");
      // EXPECT is used because ASSERT returns without a value and therefore cannot stand in a
      // function that returns an int.
      EXPECT_TRUE(launcher_.load_catalogue(file.string()));
      // The catalogue hands out ids as text while execute() takes a number. Tests ask for the id
      // instead of assuming one.
      return std::stoi(launcher_.get_apps().front().id);
    }

    std::string output() const {
      return test_support::read_text(output_);
    }

    /** The process started by the last creation, waited for until it has ended. */
    void wait_for_last_process() {
      // The main command is started after the preparation and detached commands, so right after a
      // launch it is the last creation. A failed ASSERT leaves only this helper; the calling test
      // goes on.
      ASSERT_TRUE(winsim::process::wait_for_exit(winsim::process::creations().back().process_id, 10s));
    }

    /** Waits until the output file holds the text; false after 10 seconds. */
    bool wait_for_output(const std::string &text) {
      // Polls in real time, 1000 times 10 ms, because the fake clock says nothing about the
      // progress of a child process.
      for (int attempt = 0; attempt < 1000; ++attempt) {
        if (output().find(text) != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    }

    std::vector<std::string> ended() {
      // Returns a copy made under the lock, so the caller can compare it while the hook may still
      // add names.
      std::lock_guard lock {ended_mutex_};
      return ended_;
    }

    test_support::temp_folder_t folder_;
    // Built from folder_, so it has to stay declared after it.
    std::filesystem::path output_ = folder_.path() / "output.log";
    std::shared_ptr<fake_clock_t> clock_ = std::make_shared<fake_clock_t>();
    // Takes the clock at construction, so clock_ has to be declared first.
    proc::launcher_t launcher_ {clock_};
    test_support::log_capture_t log_;

  private:
    // The hook installed in SetUp uses this mutex and the list. They are destroyed before
    // launcher_, so TearDown has to end the application while they still exist.
    std::mutex ended_mutex_;
    std::vector<std::string> ended_;
  };

  TEST_F(launcher_test, runs_preparation_then_the_application_with_its_environment) {
    // The first preparation step has an undo command and the second has none, which covers both
    // forms in one launch. The variable names are arguments: the program prints them in the order
    // given, so the whole block can be compared as one string.
    const auto id = load_app(R"("cmd": )" + json(quoted(PRINT_ENV_PROGRAM) + " --text main LUMIVANE_APP_ID LUMIVANE_APP_NAME LUMIVANE_CLIENT_WIDTH LUMIVANE_CLIENT_HEIGHT LUMIVANE_CLIENT_FPS LUMIVANE_CLIENT_HDR LUMIVANE_CLIENT_GCMAP LUMIVANE_CLIENT_HOST_AUDIO LUMIVANE_CLIENT_ENABLE_SOPS LUMIVANE_CLIENT_AUDIO_CONFIGURATION LUMIVANE_CLIENT_AUDIO_SURROUND_PARAMS") +
                             R"(, "prep-cmd": [{"do": )" + json(print_text("do 1")) + R"(, "undo": )" + json(print_text("undo 1")) + R"(}, {"do": )" + json(print_text("do 2")) + "}]," +
                             R"("detached": [)" + json(print_text("detached")) + "]");
    proc::launch_request_t request;
    request.width = 1920;
    request.height = 1080;
    request.fps = 60;
    request.gcmap = 3;
    // This is 196614. The low 16 bits hold 6, and the application is expected to see 5.1, the same
    // result that a plain 6 gives in the next test.
    request.surround_audio_info = (3 << 16) | 6;
    request.surround_params = "012345";
    request.hdr_mode = true;
    request.host_audio = false;
    request.sops = true;
    ASSERT_EQ(0, launcher_.execute(id, request));
    // The main program must have written its lines before terminate() runs, otherwise it could be
    // ended halfway and the undo text could come first.
    wait_for_last_process();
    launcher_.terminate();

    const auto text = output();
    const auto main_at = text.find("main\n");
    ASSERT_NE(std::string::npos, main_at) << text;
    // Position 0 proves that both steps ran in order and had finished before another command wrote
    // to the file.
    EXPECT_EQ(0u, text.find("do 1\ndo 2\n")) << text;
    // Only the presence of this line is checked, not its place among the others.
    EXPECT_NE(std::string::npos, text.find("detached\n")) << text;
    EXPECT_NE(std::string::npos, text.find("LUMIVANE_APP_ID=" + std::to_string(id) + "\nLUMIVANE_APP_NAME=Game\nLUMIVANE_CLIENT_WIDTH=1920\nLUMIVANE_CLIENT_HEIGHT=1080\nLUMIVANE_CLIENT_FPS=60\n"
                                               "LUMIVANE_CLIENT_HDR=true\nLUMIVANE_CLIENT_GCMAP=3\nLUMIVANE_CLIENT_HOST_AUDIO=false\nLUMIVANE_CLIENT_ENABLE_SOPS=true\n"
                                               "LUMIVANE_CLIENT_AUDIO_CONFIGURATION=5.1\nLUMIVANE_CLIENT_AUDIO_SURROUND_PARAMS=012345\n"))
      << text;
    EXPECT_GT(text.find("undo 1\n"), main_at) << text;
    EXPECT_TRUE(log_.contains("Info: Executing Do Cmd: [" + print_text("do 1") + "]"));
    EXPECT_TRUE(log_.contains("Info: Executing: ["));
    EXPECT_TRUE(log_.contains("Info: Executing Undo Cmd: [" + print_text("undo 1") + "]"));
    // Comparing the whole list also proves that the end was announced just once.
    EXPECT_EQ((std::vector<std::string> {"Game"}), ended());
  }

  TEST_F(launcher_test, a_launch_variable_of_an_earlier_launch_does_not_stay) {
    // Auto-detach is off so that the quick exit with code 0 does not turn the first launch into
    // one that keeps running.
    const auto id = load_app(R"("cmd": )" + json(quoted(PRINT_ENV_PROGRAM) + " LUMIVANE_CLIENT_AUDIO_CONFIGURATION") + R"(, "auto-detach": false)");
    proc::launch_request_t request;
    request.surround_audio_info = 6;
    ASSERT_EQ(0, launcher_.execute(id, request));
    wait_for_last_process();
    // A value of 4 leads to no configuration text here. If the launcher carried its environment
    // over from the first launch, the program would print 5.1 a second time instead of unset.
    request.surround_audio_info = 4;
    ASSERT_EQ(0, launcher_.execute(id, request));
    wait_for_last_process();
    EXPECT_EQ("LUMIVANE_CLIENT_AUDIO_CONFIGURATION=5.1\nLUMIVANE_CLIENT_AUDIO_CONFIGURATION unset\n", output());
  }

  TEST_F(launcher_test, an_unknown_id_ends_the_running_application_and_starts_nothing) {
    // With no main command there is no process to watch, so the application counts as running
    // until someone ends it. Its only step has an undo command but no do command.
    const auto id = load_app(R"("prep-cmd": [{"undo": )" + json(print_text("undone")) + "}]");
    ASSERT_EQ(0, launcher_.execute(id, {}));
    EXPECT_TRUE(log_.contains("Info: Executing [Desktop]"));
    EXPECT_EQ(id, launcher_.running());
    // An hour of fake time rules out that a desktop session ends by itself.
    clock_->advance(1h);
    EXPECT_EQ(id, launcher_.running());

    // One application is loaded, so id + 1 matches none. The undo text is already in the file when
    // the call returns, which shows that the running application is ended even though the new
    // launch fails.
    EXPECT_EQ(404, launcher_.execute(id + 1, {}));
    EXPECT_TRUE(log_.contains("Error: Couldn't find app with ID [" + std::to_string(id + 1) + "]"));
    EXPECT_EQ("undone\n", output());
    EXPECT_EQ(0, launcher_.running());
    // The name outlives the end of the application, unlike the id, which is 0 again.
    EXPECT_EQ("Game", launcher_.last_app_name());

    // A second end runs nothing and announces nothing.
    const auto creations = winsim::process::creations().size();
    launcher_.terminate();
    EXPECT_EQ(creations, winsim::process::creations().size());
    EXPECT_EQ((std::vector<std::string> {"Game"}), ended());
  }

  TEST_F(launcher_test, auto_detach_keeps_only_quick_successful_exits_running) {
    // Here seen_after is the fake time between the launch and the first running() call. The limit
    // is strict: 5 s minus 1 ns still counts as quick, exactly 5 s does not.
    struct case_t {
      const char *name;
      bool auto_detach;
      int exit_code;
      std::chrono::nanoseconds seen_after;
      bool detached;
    } cases[] = {
      {"exit 0 seen after 3 s", true, 0, 3s, true},
      {"exit 0 seen just before 5 s", true, 0, 5s - 1ns, true},
      {"exit 0 seen at 5 s", true, 0, 5s, false},
      {"exit 0 seen after 6 s", true, 0, 6s, false},
      {"exit 1 seen after 1 s", true, 1, 1s, false},
      {"exit 0 without auto-detach", false, 0, 1s, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A capture for each case keeps a line logged in an earlier case from satisfying the checks
      // of a later one.
      test_support::log_capture_t log;
      const auto id = load_app(R"("cmd": )" + json(exit_after(0, c.exit_code)) + R"(, "auto-detach": )" + (c.auto_detach ? "true" : "false"));
      ASSERT_EQ(0, launcher_.execute(id, {}));
      // The process has really ended before the clock moves, so the fake time and the exit code
      // alone decide the outcome.
      wait_for_last_process();
      clock_->advance(c.seen_after);
      EXPECT_EQ(c.detached ? id : 0, launcher_.running());
      clock_->advance(1h);
      // The second query shows that the decision is made once: a detached application is not
      // judged again when the five seconds are long over.
      EXPECT_EQ(c.detached ? id : 0, launcher_.running());
      EXPECT_EQ(c.detached, log.contains("Info: App exited gracefully within 5 seconds of launch. Treating the app as a detached command."));
      EXPECT_EQ(!c.detached, log.contains("Info: App exited with code [" + std::to_string(c.exit_code) + "]"));
      // Detached cases still count as running here and have to be ended before the next case
      // starts.
      launcher_.terminate();
    }
  }

  TEST_F(launcher_test, wait_all_watches_the_whole_group_and_ends_it_gracefully) {
    const auto id = load_app(R"("cmd": )" + json(quoted(SPAWN_GRANDCHILD_PROGRAM) + " 30000") + R"(, "exit-timeout": 20)");
    ASSERT_EQ(0, launcher_.execute(id, {}));
    wait_for_last_process();
    // Moves far past the five-second limit, so the application can only count as running because
    // its group still has a process, not because of auto-detach.
    clock_->advance(1h);
    // The main process has ended; its child still runs in the group.
    EXPECT_EQ(id, launcher_.running());

    launcher_.terminate();
    EXPECT_TRUE(log_.contains("Info: Successfully requested the app to exit. Waiting up to 20 seconds for it to close."));
    EXPECT_TRUE(log_.contains("Info: All app processes have successfully exited."));
    // Each fake sleep gives the child 20 ms of real time to exit. Fewer than 20 sleeps means that
    // the group closed on request and the timeout was not used up.
    EXPECT_LT(clock_->sleeps(), 20);
    EXPECT_EQ(0, launcher_.running());
  }

  TEST_F(launcher_test, without_wait_all_the_main_exit_ends_the_rest) {
    // Auto-detach must be off here: the clock does not move, so an exit with code 0 would
    // otherwise count as quick and keep the application running.
    const auto id = load_app(R"("cmd": )" + json(quoted(SPAWN_GRANDCHILD_PROGRAM) + " 30000") + R"(, "wait-all": false, "auto-detach": false)");
    ASSERT_EQ(0, launcher_.execute(id, {}));
    wait_for_last_process();
    // The query itself notices the exit and ends what is left of the group, so the lines checked
    // below are already logged when it returns.
    EXPECT_EQ(0, launcher_.running());
    EXPECT_TRUE(log_.contains("Info: App exited with code [0]"));
    EXPECT_TRUE(log_.contains("Info: All app processes have successfully exited."));
  }

  TEST_F(launcher_test, ends_by_force_when_the_application_does_not_close) {
    // The three ways to a forced end: no time allowed for closing, a request that is ignored until
    // the time is up, and no window that could take the request. Only the second one waits, with
    // one sleep for each second of its timeout.
    struct case_t {
      const char *name;
      int exit_timeout;
      bool windows;
      int sleeps;
      const char *logged;
    } cases[] = {
      {"no timeout", 0, true, 0, "Info: No graceful exit timeout was specified for this app. Forcefully terminating the app's processes."},
      {"ignores the request", 3, true, 3, "Warning: App did not fully exit within the timeout. Terminating the app's remaining processes."},
      {"has no window", 3, false, 0, "Info: App did not respond to a graceful termination request. Forcefully terminating the app's processes."},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log;
      // The setting applies to processes created later, so it has to come before execute().
      winsim::process::set_new_processes_have_windows(c.windows);
      const auto id = load_app(R"("cmd": )" + json(quoted(IGNORE_TERM_PROGRAM) + " 30000") + R"(, "exit-timeout": )" + std::to_string(c.exit_timeout));
      // The next wait looks for text that the previous case also wrote, so the old file must be
      // gone before the launch.
      std::filesystem::remove(output_);
      ASSERT_EQ(0, launcher_.execute(id, {}));
      const auto pid = winsim::process::creations().back().process_id;
      // The program prints this once it ignores requests to exit. Ending it earlier could let it
      // close gracefully and spoil the count of sleeps.
      ASSERT_TRUE(wait_for_output("ignoring\n"));
      const auto sleeps_before = clock_->sleeps();
      launcher_.terminate();
      EXPECT_EQ(c.sleeps, clock_->sleeps() - sleeps_before);
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
      // The program would run for 30 seconds by itself, so an exit within 10 shows that it was
      // ended.
      EXPECT_TRUE(winsim::process::wait_for_exit(pid, 10s));
    }
  }

  TEST_F(launcher_test, a_failed_preparation_undoes_only_what_was_done) {
    // The second step exits with code 2. Its own undo must not run, the third step must not start,
    // and only the first step is undone.
    const auto id = load_app(R"("cmd": )" + json(exit_after(0, 0)) + R"(, "prep-cmd": [)" +
                             R"({"do": )" + json(print_text("do 1")) + R"(, "undo": )" + json(print_text("undo 1")) + "}," +
                             R"({"do": )" + json(exit_after(0, 2)) + R"(, "undo": )" + json(print_text("undo 2")) + "}," +
                             R"({"do": )" + json(print_text("do 3")) + R"(, "undo": )" + json(print_text("undo 3")) + "}]");
    EXPECT_EQ(-1, launcher_.execute(id, {}));
    EXPECT_EQ("do 1\nundo 1\n", output());
    EXPECT_TRUE(log_.contains("Error: [" + exit_after(0, 2) + "] exited with code [2]"));
    EXPECT_EQ(0, launcher_.running());
    // The end is announced even though the main command never started.
    EXPECT_EQ((std::vector<std::string> {"Game"}), ended());
  }

  TEST_F(launcher_test, undo_commands_run_in_reverse_and_failures_do_not_stop_them) {
    // The first step has only an undo command, which runs although there was nothing to do. The
    // undo of the second step exits with 3 and that of the third cannot start, so both kinds of
    // failure lie between the undo commands of steps four and one.
    const auto id = load_app(R"("prep-cmd": [)"
                             R"({"undo": )" +
                             json(print_text("undo 1")) + "}," + R"({"do": )" + json(print_text("do 2")) + R"(, "undo": )" + json(exit_after(0, 3)) + "}," + R"({"do": )" +
                             json(print_text("do 3")) + R"(, "undo": "/no/such/program"},)" + R"({"do": )" + json(print_text("do 4")) + R"(, "undo": )" + json(print_text("undo 4")) + "}]");
    ASSERT_EQ(0, launcher_.execute(id, {}));
    launcher_.terminate();
    EXPECT_EQ("do 2\ndo 3\ndo 4\nundo 4\nundo 1\n", output());
    EXPECT_TRUE(log_.contains("Warning: System: Invalid argument"));
    EXPECT_TRUE(log_.contains("Warning: Return code [3]"));
  }

  TEST_F(launcher_test, a_command_that_cannot_start_fails_the_launch_but_not_the_next_detached_one) {
    auto id = load_app(R"("cmd": "/no/such/game", "detached": ["/no/such/helper", )" + json(print_text("second detached")) + "]");
    EXPECT_EQ(-1, launcher_.execute(id, {}));
    EXPECT_TRUE(log_.contains("Warning: Couldn't spawn [/no/such/helper]: System: Invalid argument"));
    EXPECT_TRUE(log_.contains("Warning: Couldn't run [/no/such/game]: System: Invalid argument"));
    // The main command could not start and left no creation behind, so the last one is the second
    // detached command.
    ASSERT_TRUE(winsim::process::wait_for_exit(winsim::process::creations().back().process_id, 10s));
    EXPECT_EQ("second detached\n", output());

    // Here the preparation command itself cannot start. The launch fails and the undo of that step
    // is skipped, so the output file keeps its old content.
    id = load_app(R"("prep-cmd": [{"do": "/no/such/tool", "undo": )" + json(print_text("undo")) + "}]");
    EXPECT_EQ(-1, launcher_.execute(id, {}));
    EXPECT_TRUE(log_.contains("Error: Couldn't run [/no/such/tool]: System: Invalid argument"));
    EXPECT_EQ("second detached\n", output());
  }

  TEST_F(launcher_test, a_preparation_command_that_never_ran_is_not_undone) {
    // Without the console user's token no command starts; the desktop still streams.
    winsim::process::set_running_as_system(true);
    winsim::process::set_console_session_active(false);
    const auto id = load_app(R"("prep-cmd": [{"do": )" + json(print_text("do")) + R"(, "undo": )" + json(print_text("undo")) + "}]");
    // The launch succeeds although the command was refused with Permission denied. A program that
    // does not exist fails the launch instead, as the test above shows.
    ASSERT_EQ(0, launcher_.execute(id, {}));
    EXPECT_TRUE(log_.contains("Error: Couldn't run [" + print_text("do") + "]: System: Permission denied"));
    EXPECT_EQ(id, launcher_.running());
    launcher_.terminate();
    EXPECT_FALSE(log_.contains("Executing Undo Cmd"));
  }

  TEST_F(launcher_test, output_files_that_cannot_be_had_do_not_stop_commands) {
    // The first value is the literal word null, the second a file in a folder that does not exist.
    for (const auto &output : {std::string {"null"}, (folder_.path() / "missing" / "out.log").string()}) {
      SCOPED_TRACE(output);
      const auto file = folder_.write("apps.json", R"({"env": {}, "apps": [{"name": "Game", "output": )" + json(output) + R"(, "cmd": )" + json(exit_after(0, 0)) + "}]}");
      ASSERT_TRUE(launcher_.load_catalogue(file.string()));
      ASSERT_EQ(0, launcher_.execute(std::stoi(launcher_.get_apps().front().id), {}));
      // The command started, but without redirected output handles.
      EXPECT_FALSE(winsim::process::creations().back().std_handles);
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }

  TEST_F(launcher_test, the_application_runs_in_its_working_folder) {
    // The folder is wrapped in quotes inside the JSON string as well, so the launcher has to
    // remove them before it uses the path.
    const auto id = load_app(R"("cmd": )" + json(quoted(PRINT_ENV_PROGRAM) + " --cwd") + R"(, "working-dir": )" + json('"' + folder_.path().string() + '"'));
    ASSERT_EQ(0, launcher_.execute(id, {}));
    wait_for_last_process();
    EXPECT_EQ("cwd=" + folder_.path().string() + "\n", output());

    // Without one, the program's own folder.
    const auto other = load_app(R"("cmd": )" + json(quoted(PRINT_ENV_PROGRAM) + " --cwd"));
    ASSERT_EQ(0, launcher_.execute(other, {}));
    wait_for_last_process();
    // The file still holds the line of the first launch, so this searches for the line instead of
    // comparing the whole text.
    EXPECT_NE(std::string::npos, output().find("cwd=" + std::filesystem::path {PRINT_ENV_PROGRAM}.parent_path().string() + "\n"));
  }

  TEST_F(launcher_test, a_reload_keeps_the_running_application_tracked) {
    const auto id = load_app(R"("cmd": )" + json(quoted(IGNORE_TERM_PROGRAM) + " 30000") + R"(, "exit-timeout": 0, "prep-cmd": [{"do": )" + json(print_text("do")) + R"(, "undo": )" + json(print_text("undo")) + "}]");
    ASSERT_EQ(0, launcher_.execute(id, {}));
    const auto pid = winsim::process::creations().back().process_id;
    // Besides showing that the program is up, this wait fixes its line in the file before the undo
    // command can write.
    ASSERT_TRUE(wait_for_output("ignoring\n"));

    // The new catalogue no longer contains the running application, so its undo command and its
    // end must come from what was kept at launch.
    ASSERT_TRUE(launcher_.load_catalogue(folder_.write("other.json", R"({"env": {}, "apps": [{"name": "Other"}]})").string()));
    EXPECT_EQ(id, launcher_.running());
    launcher_.terminate();
    EXPECT_TRUE(winsim::process::wait_for_exit(pid, 10s));
    EXPECT_EQ("do\nignoring\nundo\n", output());
    EXPECT_EQ((std::vector<std::string> {"Game"}), ended());
    EXPECT_EQ("Other", launcher_.get_apps().front().name);
  }

  TEST_F(launcher_test, a_failed_exit_code_query_ends_the_application) {
    // With wait-all off, the state of the application depends on the exit code of its main
    // process, which is the query made to fail below.
    const auto id = load_app(R"("cmd": )" + json(exit_after(30000, 0)) + R"(, "exit-timeout": 0, "wait-all": false)");
    ASSERT_EQ(0, launcher_.execute(id, {}));
    // ERROR_ACCESS_DENIED is 5, the number expected in the log.
    winsim::fail_next("GetExitCodeProcess", ERROR_ACCESS_DENIED);
    EXPECT_EQ(0, launcher_.running());
    EXPECT_TRUE(log_.contains("Error: running error: 5"));
    // The process was still alive when the query failed. It would last 30 seconds, so its exit
    // within 10 shows that it was ended and not merely forgotten.
    EXPECT_TRUE(winsim::process::wait_for_exit(winsim::process::creations().back().process_id, 10s));
  }

  TEST_F(launcher_test, a_group_that_cannot_be_set_up_fails_the_launch) {
    const auto id = load_app(R"("cmd": )" + json(exit_after(0, 0)));
    winsim::fail_next("CreateJobObjectW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(-1, launcher_.execute(id, {}));
    EXPECT_TRUE(log_.contains("Error: CreateJobObjectW() failed: 8"));
    // The group is set up before any process is created, so a failure there leaves no process to
    // clean up. The planted error is 8, as logged.
    EXPECT_TRUE(winsim::process::creations().empty());
  }

  TEST_F(launcher_test, calls_from_many_threads_are_serialised) {
    const auto id = load_app(R"("cmd": )" + json(exit_after(50, 0)) + R"(, "exit-timeout": 0)");
    std::atomic<bool> stop {false};
    std::vector<std::thread> pollers;
    for (int index = 0; index < 3; ++index) {
      pollers.emplace_back([&] {
        while (!stop) {
          const auto running = launcher_.running();
          // A poller may catch the launcher before, during or after a launch, but no other value
          // may ever show.
          EXPECT_TRUE(running == 0 || running == id);
          EXPECT_EQ(1u, launcher_.get_apps().size());
          // The result is ignored; the call is there to compete with the launches for the
          // launcher's state.
          launcher_.last_app_name();
        }
      });
    }
    for (int round = 0; round < 5; ++round) {
      // This must stay an EXPECT: an ASSERT would leave the test while the pollers are still
      // joinable, and destroying a joinable std::thread terminates the program.
      EXPECT_EQ(0, launcher_.execute(id, {}));
      launcher_.terminate();
    }
    // Has to come before the joins, since the pollers loop until they see it.
    stop = true;
    for (auto &poller : pollers) {
      poller.join();
    }
    EXPECT_EQ(0, launcher_.running());
  }

  TEST(launcher_guard, ending_start_up_ends_the_application) {
    test_support::temp_folder_t folder;
    winsim::reset_all();
    // This test works on the launcher shared by the whole program, not on a fixture's, so it loads
    // a catalogue of its own.
    proc::refresh(folder.write("apps.json", R"({"env": {}, "apps": [{"name": "Desktop"}]})").string());
    const auto id = std::stoi(proc::launcher.get_apps().front().id);
    auto guard = proc::init();
    ASSERT_NE(nullptr, guard);
    ASSERT_EQ(0, proc::launcher.execute(id, {}));
    EXPECT_EQ(id, proc::launcher.running());
    // Destroying the guard is what ends the application; the test never calls terminate().
    guard.reset();
    EXPECT_EQ(0, proc::launcher.running());
  }

  TEST(launcher_pool, an_application_found_ended_is_ended_and_undone_on_the_pool) {
    winsim::reset_all();
    test_support::temp_folder_t folder;
    const auto output = folder.path() / "output.log";
    thread_pool_util::ThreadPool pool;  // no workers: the test runs what is queued
    // The launcher queues its checks on this pool, so the pool is declared first and outlives it.
    proc::launcher_t launcher {std::make_shared<fake_clock_t>(), pool};
    std::thread::id ended_on;
    launcher.set_app_ended_hook([&ended_on](const std::string &) {
      ended_on = std::this_thread::get_id();
    });
    const auto file = folder.write("apps.json", R"({"env": {}, "apps": [{"name": "Game", "output": )" + json(output.string()) + R"(, "cmd": )" + json(exit_after(0, 0)) +
                                                  R"(, "auto-detach": false, "prep-cmd": [{"undo": )" + json(print_text("undone")) + "}]}]}");
    ASSERT_TRUE(launcher.load_catalogue(file.string()));
    const auto id = std::stoi(launcher.get_apps().front().id);
    ASSERT_EQ(0, launcher.execute(id, {}));
    ASSERT_TRUE(winsim::process::wait_for_exit(winsim::process::creations().back().process_id, 10s));

    // The asking thread only reads: the application stays published until the pool has ended it.
    EXPECT_EQ(id, launcher.running_app_id());
    // The second query finds a check already waiting and must not queue another.
    EXPECT_EQ(id, launcher.running_app_id());
    // The undo command has not run yet, although the process ended before the queries.
    EXPECT_EQ("", test_support::read_text(output));
    std::vector<task_pool_util::TaskPool::task_t> queued;
    while (auto task = pool.pop()) {
      queued.push_back(std::move(task));
    }
    ASSERT_EQ(1u, queued.size());  // one check at a time

    std::thread worker {[&queued]() {
      queued.front()->run();
    }};
    // The id has to be read before join(), after which the thread object no longer has one. Since
    // join() also orders the hook's write before the comparison, ended_on needs no lock.
    const auto worker_id = worker.get_id();
    worker.join();
    EXPECT_EQ(worker_id, ended_on);
    EXPECT_EQ("undone\n", test_support::read_text(output));
    EXPECT_EQ(0, launcher.running_app_id());
    // Ending the application leaves no further check in the queue.
    EXPECT_FALSE(pool.ready());
  }

  TEST(launcher_pool, a_check_that_finds_the_launcher_busy_leaves_it_alone) {
    winsim::reset_all();
    test_support::temp_folder_t folder;
    const auto gate = folder.path() / "gate";
    // Opening a FIFO for reading blocks until a writer opens it too. The preparation command
    // therefore hangs at the gate and keeps the launch in progress for as long as the test wants.
    ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
    thread_pool_util::ThreadPool pool;
    proc::launcher_t launcher {std::make_shared<fake_clock_t>(), pool};
    const auto file = folder.write("apps.json", R"({"env": {}, "apps": [{"name": "Game", "prep-cmd": [{"do": )" + json("/bin/cat " + quoted(gate.string())) + "}]}]}");
    ASSERT_TRUE(launcher.load_catalogue(file.string()));
    const auto id = std::stoi(launcher.get_apps().front().id);

    auto launched = std::async(std::launch::async, [&launcher, id]() {
      return launcher.execute(id, {});
    });
    const int writer = open(gate.c_str(), O_WRONLY);  // returns once the preparation command waits at the gate
    ASSERT_GE(writer, 0);
    // The id is published while the preparation is still running, and the query does not wait for
    // the launch.
    EXPECT_EQ(id, launcher.running_app_id());
    auto check = pool.pop();
    ASSERT_NE(nullptr, check);
    check->run();  // returns although the launch holds the launcher
    // With the last writer gone, cat reads the end of the file and exits with 0, which lets the
    // launch finish.
    close(writer);
    EXPECT_EQ(0, launched.get());
    // The check that ran during the launch must not have ended the application.
    EXPECT_EQ(id, launcher.running_app_id());
    launcher.terminate();
    EXPECT_EQ(0, launcher.running_app_id());
  }
}  // namespace
