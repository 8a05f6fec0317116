/*
 * Runs `config::load` on argument lists and configuration files in a temporary folder and checks
 * the global settings it leaves, its printed output and its result. A result of 0 lets the host
 * run on, 1 means the call has done its work and the program should end, and -1 reports an error.
 * The settings are global, so a test that loads twice restores the defaults in between. The
 * shortcut tests add a simulated service, shell and browser and follow who starts the service and
 * which URL opens.
 */
#include "src/config/config_load.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <winsim/core.h>
#include <winsim/process.h>
#include <winsim/service.h>
#include <winsim/shell.h>

#include "tests/config/config_test_support.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {
  /** An argument vector as the process receives it, ending with a null. */
  class arguments_t {
  public:
    arguments_t(std::initializer_list<std::string> args):
        texts {"lumivane"} {
      // The first text takes the place of the program name, so the test's own arguments start at
      // index 1.
      texts.insert(texts.end(), args);
      // Pointers are taken only once all texts are in place. A growing vector moves its strings,
      // and a short string keeps its characters inside itself, so earlier pointers would dangle.
      for (auto &text : texts) {
        pointers.push_back(text.data());
      }
      pointers.push_back(nullptr);
    }

    int argc() const {
      // The closing null is not counted, as with the arguments of `main`.
      return static_cast<int>(texts.size());
    }

    char **argv() {
      return pointers.data();
    }

  private:
    std::vector<std::string> texts;
    std::vector<char *> pointers;
  };

  class ConfigLoad: public test_support::config_folder_test_t {
  protected:
    /** `config::load` with the arguments; keeps what it printed and how long it paused. */
    int load(arguments_t args) {
      // Kept in the fixture because the command found in the arguments is read after `load`
      // returns, and its `argv` may still point into them. Moving the vectors leaves the texts
      // where they are.
      arguments = std::move(args);
      paused = std::chrono::milliseconds::zero();
      testing::internal::CaptureStdout();
      // The callback adds up the pauses instead of waiting, so a pause of ten seconds costs the
      // test no time.
      int result = config::load(arguments.argc(), arguments.argv(), [this](std::chrono::milliseconds duration) {
        paused += duration;
      });
      output = testing::internal::GetCapturedStdout();
      return result;
    }

    void write_config(const std::string &text) {
      fs::create_directories(config_folder());
      std::ofstream(config_path("lumivane.conf")) << text;
    }

    bool printed(const std::string &text) const {
      return output.find(text) != std::string::npos;
    }

    arguments_t arguments {};
    std::string output;
    std::chrono::milliseconds paused {};
  };
}  // namespace

TEST_F(ConfigLoad, AFirstRunCreatesTheFolderAnEmptyFileAndTheApplicationsFile) {
  EXPECT_EQ(load({}), 0);
  EXPECT_TRUE(fs::is_regular_file(config_path("lumivane.conf")));
  EXPECT_EQ(fs::file_size(config_path("lumivane.conf")), 0u);
  EXPECT_TRUE(fs::is_regular_file(config_path("apps.json")));
  EXPECT_EQ(config::general.config_file, config_path("lumivane.conf"));
  EXPECT_FALSE(printed("Unrecognized configurable option"));
}

TEST_F(ConfigLoad, HelpPrintsTheUsageBeforeAnythingIsCreated) {
  // The valid setting before `--help` and the bad flag after it show that help wins over both.
  EXPECT_EQ(load({"qp=5", "--help", "-x"}), 1);
  EXPECT_TRUE(printed("Usage: lumivane [options] [/path/to/configuration_file] [--cmd]"));
  EXPECT_FALSE(printed("Unrecognized flag")) << "arguments after --help are not read";
  EXPECT_FALSE(fs::exists(config_folder()));
}

TEST_F(ConfigLoad, UnusableArgumentsPrintTheUsage) {
  // An unknown flag letter, a setting without a name, one without a value, and an unknown letter
  // behind a valid one.
  for (auto arg : {"-x", "=5", "name=", "-0x"}) {
    SCOPED_TRACE(arg);
    config::restore_defaults();
    EXPECT_EQ(load({arg}), -1);
    EXPECT_TRUE(printed("Usage: lumivane"));
    EXPECT_FALSE(fs::exists(config_folder()));
  }
  // `output` holds only the last load, that of `-0x`: the valid 0 does not hide the unknown x.
  EXPECT_TRUE(printed("config: Unrecognized flag: [x]"));
}

TEST_F(ConfigLoad, FlagLettersToggle) {
  // One argument may carry several letters. A lone dash carries none and changes nothing.
  EXPECT_EQ(load({"-0p", "-"}), 0);
  EXPECT_EQ(config::general.flags, config::flag::pin_stdin | config::flag::upnp);

  config::restore_defaults();
  // The file's `flags` value is read as flag letters, not as a number. Its 0 toggles the same flag
  // as `-0`, so the two cancel out and only the 2 remains.
  write_config("flags = 0\n");
  EXPECT_EQ(load({"-0", "-2"}), 0);
  EXPECT_EQ(config::general.flags, config::flag::force_video_header_replace) << "a flag given twice cancels out";
}

TEST_F(ConfigLoad, CommandLineSettingsWinOverTheFileAndTheLastOneWins) {
  write_config("qp = 25\nqp = 26\nsw_tune = film # remark\nhevc_mode = 2\n");
  // Precedence differs by source: on the command line the later `qp` wins, giving 30, while in the
  // file the earlier line wins, giving 25. Spaces around the equals sign are accepted in both.
  EXPECT_EQ(load({"qp=20", "qp = 30", "min_threads=4"}), 0);
  EXPECT_EQ(config::video.qp, 30);
  EXPECT_EQ(config::video.min_threads, 4);
  EXPECT_EQ(config::video.sw_tune, "film");
  EXPECT_EQ(config::video.hevc_mode, 2);

  // Without this the command line's values would survive into the second load and hide what the
  // file gives.
  config::restore_defaults();
  EXPECT_EQ(load({}), 0);
  EXPECT_EQ(config::video.qp, 25) << "the first of two lines in the file wins";
  EXPECT_EQ(config::file_vars.at("qp"), "25") << "the settings as read are kept for the log";
}

TEST_F(ConfigLoad, ACommandEndsTheScan) {
  EXPECT_EQ(load({"qp=20", "--creds", "admin", "-x", "secret=1"}), 0);
  EXPECT_EQ(config::general.command.name, "creds");
  // Three arguments follow the command's name: `admin`, `-x` and `secret=1`. The null at index 3
  // ends the list for code that walks it without the count.
  ASSERT_EQ(config::general.command.argc, 3);
  EXPECT_STREQ(config::general.command.argv[0], "admin");
  EXPECT_STREQ(config::general.command.argv[1], "-x");
  EXPECT_EQ(config::general.command.argv[3], nullptr);
  EXPECT_EQ(config::video.qp, 20);
  EXPECT_FALSE(printed("Unrecognized")) << "the command's arguments are not read as options or settings";

  config::restore_defaults();
  // A bare `--` is a command with an empty name. It ends the scan too, so `qp=7` is not applied
  // and the default 28 stays.
  EXPECT_EQ(load({"--", "-x", "qp=7"}), 0);
  EXPECT_EQ(config::general.command.name, "");
  EXPECT_EQ(config::general.command.argc, 2);
  EXPECT_EQ(config::video.qp, 28);
}

TEST_F(ConfigLoad, TheConfigurationPathArgument) {
  auto other = (root / "other.conf").string();
  std::ofstream(other) << "qp = 22\n";
  // The first path does not exist, which goes without effect because only the last one is used.
  EXPECT_EQ(load({"/no/such/file.conf", other}), 0) << "the last path wins";
  EXPECT_EQ(config::general.config_file, other);
  EXPECT_EQ(config::video.qp, 22);

  config::restore_defaults();
  auto missing_folder = (root / "missing" / "lumivane.conf").string();
  EXPECT_EQ(load({missing_folder, "qp=21"}), 0) << "a file that cannot be created reads as empty";
  EXPECT_EQ(config::video.qp, 21);
  // The folder of a path given by the user is not created, unlike the default configuration
  // folder.
  EXPECT_FALSE(fs::exists(missing_folder));

  config::restore_defaults();
  EXPECT_EQ(load({"", "qp=23"}), 0) << "an empty argument empties the path";
  EXPECT_EQ(config::general.config_file, "");
  EXPECT_EQ(config::video.qp, 23);
}

TEST_F(ConfigLoad, BadFileContentKeepsTheDefaultsAndNeverStopsTheHost) {
  // Each line tests one fault or line ending, with usable settings between them to show that
  // reading goes on. The lone byte E9 is not valid UTF-8, and a single carriage return ends a line
  // just like a line feed, so `hevc_mode` is read as a setting of its own.
  write_config(
    "no equals sign here\n"
    "qp = 28 # the default, with a comment\n"
    "min_threads = four\n"
    "global_prep_cmd = [{\"do\": \"x\"\n"
    "lumivane_name = caf\xE9\n"
    "sw_tune = film\r\n"
    "fec_percentage = 50\r"
    "hevc_mode = 3\n"
    "dd_mode_remapping = [\n");
  EXPECT_EQ(load({}), 0);
  EXPECT_EQ(config::video.qp, 28);
  EXPECT_EQ(config::video.min_threads, 2);
  // The list lacks its closing bracket, so it is dropped as a whole, and the lines after it are
  // still read.
  EXPECT_TRUE(config::general.global_prep_cmd.empty());
  EXPECT_EQ(config::nvhttp.lumivane_name, "test-host");
  EXPECT_EQ(config::video.sw_tune, "film");
  EXPECT_EQ(config::stream.fec_percentage, 50);
  EXPECT_EQ(config::video.hevc_mode, 3);
  EXPECT_TRUE(printed("Line 1 is not a 'name = value' setting"));
  EXPECT_TRUE(printed("'min_threads' is not a number"));
  EXPECT_TRUE(printed("The value of 'lumivane_name' is not valid UTF-8 text"));
  EXPECT_TRUE(printed("Missing ']' in config option: global_prep_cmd"));
  EXPECT_FALSE(printed("Unrecognized configurable option"));
}

TEST_F(ConfigLoad, AnUnreadableFileIsReportedAndTheHostRunsOnItsDefaults) {
  fs::create_directories(config_path("lumivane.conf"));  // a folder where the file should be
  // Unlike the error in the next test, this one does not end the run, and the command line still
  // applies.
  EXPECT_EQ(load({"qp=24"}), 0);
  EXPECT_TRUE(printed("Couldn't read the configuration file"));
  EXPECT_EQ(config::video.qp, 24);
}

TEST_F(ConfigLoad, AFileSystemErrorIsReportedAndEndsTheRunAfterThePause) {
  std::ofstream(root / "blocker") << "a file where a folder should be";
  // `blocker` is a regular file, so the folder `sub` cannot be created beneath it, which raises
  // the file system error.
  EXPECT_EQ(load({"pkey=" + (root / "blocker" / "sub" / "key.pem").string(), "qp=20"}), -1);
  EXPECT_TRUE(printed("Failed to apply config: "));
  EXPECT_TRUE(printed("To relaunch Lumivane successfully, use the shortcut in the Start Menu."));
  EXPECT_EQ(paused, std::chrono::seconds(10));
  EXPECT_EQ(config::video.qp, 20) << "what was applied before the error stays";
}

TEST_F(ConfigLoad, UnrecognisedCommandLineSettingsAreReported) {
  EXPECT_EQ(load({"no_such_key=1"}), 0);
  EXPECT_TRUE(printed("Warning: Unrecognized configurable option [no_such_key]\n"));
}

namespace {
  constexpr const char *service_name = "LumivaneService";
  // The code Windows reports when the user declines the elevation prompt.
  constexpr DWORD error_cancelled = 1223;

  /** The program the tests register for "https": a real one that exits at once. */
  constexpr const char *url_handler = "true ";

  class ConfigLoadShortcut: public ConfigLoad {
  protected:
    void SetUp() override {
      ConfigLoad::SetUp();
      // The shell puts the URL in place of `%1`, so a started command line reads `true ` followed
      // by the URL.
      winsim::process::set_association("https", std::string {url_handler} + "%1");
    }

    /** The URLs handed to the registered handler, in order. */
    std::vector<std::string> opened_urls() const {
      std::vector<std::string> urls;
      for (const auto &started : winsim::process::creations()) {
        // Other processes may have been started too. The handler's prefix picks out the browser
        // calls, and cutting it off, with its space, leaves the bare URL.
        if (started.command_line.starts_with(url_handler)) {
          urls.push_back(started.command_line.substr(std::string_view {url_handler}.size()));
        }
      }
      return urls;
    }

    // The verb "runas" asks Windows for elevation, so these calls show whether an elevated copy
    // was requested.
    std::vector<winsim::shell::execute_call_t> calls_with_verb(const std::string &verb) const {
      std::vector<winsim::shell::execute_call_t> matching;
      for (auto &call : winsim::shell::execute_calls()) {
        if (call.verb == verb) {
          matching.push_back(call);
        }
      }
      return matching;
    }
  };

  winsim::service::service_t service_in_state(DWORD state) {
    winsim::service::service_t service;
    service.state = state;
    return service;
  }
}  // namespace

TEST_F(ConfigLoadShortcut, TheWebInterfaceOpensOnThePortAfterTheBasePort) {
  test_support::log_capture_t log;
  // The default base port is 47989, so the page is at 47990. The port is read at each call, which
  // is why the change to 50000 moves the second URL to 50001.
  open_web_ui_in_browser("/pin");
  config::general.port = 50000;
  open_web_ui_in_browser();

  EXPECT_EQ(opened_urls(), (std::vector<std::string> {"https://localhost:47990/pin", "https://localhost:50001"}));
  EXPECT_TRUE(log.contains("Opened url [https://localhost:50001]"));
}

TEST_F(ConfigLoadShortcut, WithTheServiceRunningTheWebInterfaceOpensAtOnce) {
  winsim::service::install(service_name, service_in_state(SERVICE_RUNNING));
  EXPECT_EQ(load({"--shortcut"}), 1);
  EXPECT_TRUE(calls_with_verb("runas").empty());
  EXPECT_EQ(opened_urls(), std::vector<std::string> {"https://localhost:47990"});
}

TEST_F(ConfigLoadShortcut, WithoutItAnElevatedCopyStartsTheServiceFirst) {
  winsim::service::install(service_name, service_in_state(SERVICE_STOPPED));
  // Plays the part of the elevated copy: the service gets started only if the shell is asked for
  // exactly this verb and parameter.
  winsim::shell::set_program([](const winsim::shell::execute_call_t &call) {
    if (call.verb == "runas" && call.parameters == "--shortcut-admin") {
      winsim::service::set_state(service_name, SERVICE_RUNNING);
    }
  });

  // The web interface listens on the port after the base port.
  int web_ui = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one, which `getsockname` then reads back.
  sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(web_ui, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
  // Nothing accepts the connection, and nothing needs to: a connect succeeds as soon as the socket
  // listens.
  ASSERT_EQ(::listen(web_ui, 1), 0);
  socklen_t length = sizeof(local);
  ::getsockname(web_ui, reinterpret_cast<sockaddr *>(&local), &length);
  auto web_port = ntohs(local.sin_port);

  // The base port is one below the listening port, so that the web interface's port is the one
  // that answers. With a listening port of 40001 the argument is `port=40000`.
  EXPECT_EQ(load({"--shortcut", "port=" + std::to_string(web_port - 1)}), 1);
  ::close(web_ui);

  EXPECT_EQ(calls_with_verb("runas").size(), 1u);
  EXPECT_EQ(winsim::service::state(service_name), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(printed("Waiting for Web UI to be ready..."));
  EXPECT_EQ(opened_urls(), std::vector<std::string> {"https://localhost:" + std::to_string(web_port)});
}

TEST_F(ConfigLoadShortcut, DeclinedElevationOpensNothing) {
  winsim::service::install(service_name, service_in_state(SERVICE_STOPPED));
  // The elevated copy never starts, so the service stays stopped and there is no page to open.
  winsim::fail_next("ShellExecuteExW", error_cancelled);
  EXPECT_EQ(load({"--shortcut"}), 1);
  EXPECT_TRUE(printed("Failed executing shell command: 1223"));
  EXPECT_TRUE(opened_urls().empty());
}

TEST_F(ConfigLoadShortcut, ShortcutAdminStartsTheServiceInThisProcess) {
  // Given both options, the later one decides. Each copy's pointers refer to the texts of the list
  // itself, which lives until the loop ends.
  for (auto args : {arguments_t {"--shortcut-admin"}, arguments_t {"--shortcut", "--shortcut-admin"}}) {
    // Installing again gives each round a stopped service whose start count begins at zero.
    winsim::service::install(service_name, service_in_state(SERVICE_STOPPED));
    EXPECT_EQ(load(std::move(args)), 1);
    EXPECT_EQ(winsim::service::start_count(service_name), 1);
    EXPECT_EQ(winsim::service::state(service_name), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(printed("Starting Lumivane..."));
    EXPECT_TRUE(winsim::shell::execute_calls().empty()) << "no elevation";
    EXPECT_TRUE(opened_urls().empty()) << "no browser";
  }
}

TEST_F(ConfigLoadShortcut, ALoadFailureStillRunsTheShortcut) {
  winsim::service::install(service_name, service_in_state(SERVICE_RUNNING));
  std::ofstream(root / "blocker") << "a file where a folder should be";
  // The same error that otherwise gives -1 and a ten-second pause gives 1 here: the shortcut still
  // runs, so the user reaches the web interface even with a broken configuration.
  EXPECT_EQ(load({"--shortcut", "pkey=" + (root / "blocker" / "sub" / "key.pem").string()}), 1);
  EXPECT_TRUE(printed("Failed to apply config: "));
  EXPECT_EQ(paused, std::chrono::milliseconds::zero()) << "no relaunch pause in shortcut mode";
  EXPECT_EQ(opened_urls().size(), 1u);
}
