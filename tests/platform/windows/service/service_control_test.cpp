/*
 * Checks the calls that query and start the host's service, wait for its web port, start the
 * program elevated and read one registry setting, all against simulated Windows state. A test
 * first scripts that state through winsim, then makes the call, usually through run(), which
 * captures standard output and replaces the one-second waits with a counter. The assertions then
 * read the result along with pauses, printed() and progress(), which describe the latest run only.
 * Through on_pause a test can change the simulated state between two polls.
 */
#include "src/platform/service.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iphlpapi.h>
#include <winsim/core.h>
#include <winsim/iphlp.h>
#include <winsim/registry.h>
#include <winsim/service.h>
#include <winsim/shell.h>
#include <winuser.h>


namespace {
  constexpr const char *service_name = "LumivaneService";
  constexpr DWORD error_service_does_not_exist = 1060;
  constexpr DWORD error_service_disabled = 1058;
  constexpr DWORD error_process_aborted = 1067;

  using tcp_rows_t = std::vector<winsim::iphlp::tcp_row_t>;

  // The simulated state is global to the process, so it is reset on both sides of a test: no test
  // starts from, or leaves behind, a service, a table or a pending failure.
  class ServiceControl: public testing::Test {
  protected:
    void SetUp() override {
      reset_models();
    }

    void TearDown() override {
      // This has to come before the reset, so that it counts the handles the test's own calls left
      // open.
      EXPECT_EQ(winsim::service::open_handle_count(), 0) << "every service handle is closed";
      reset_models();
    }

    static void reset_models() {
      winsim::reset_all();
    }

    /** Runs the call with standard output captured and the waits counted, not waited. */
    template <class Call>
    auto run(Call call) {
      // Starts again at zero for each run, so a test that makes several calls can check each one's
      // waits separately. A hook set in on_pause, by contrast, stays for later runs of the same
      // test.
      pauses = 0;
      testing::internal::CaptureStdout();
      auto result = call([this](std::chrono::milliseconds duration) {
        EXPECT_EQ(duration, std::chrono::seconds(1));
        ++pauses;
        // The counter has already gone up here, so the hook sees 1 on the first pause. What it
        // changes is in place before the polled function resumes and reads the state again.
        if (on_pause) {
          on_pause(pauses);
        }
      });
      output = testing::internal::GetCapturedStdout();
      return result;
    }

    bool printed(const std::string &text) const {
      return output.find(text) != std::string::npos;
    }

    /** The progress line the operation printed, without the log lines around it. */
    std::string progress(const std::string &start) const {
      auto begin = output.find(start);
      if (begin == std::string::npos) {
        return {};
      }
      // The newline is kept in the result, which lets a test check that the line was finished. For
      // "Starting Lumivane....\n" at position 0 the newline is at 21, so 22 characters are taken.
      // A line cut at a log line's bracket loses it.
      auto end = output.find('\n', begin);
      auto line = output.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
      auto log_line = line.find('[');  // a log line printed in the middle of the progress line
      return log_line == std::string::npos ? line : line.substr(0, log_line);
    }

    int pauses = 0;
    // Optional; called with the number of the pause, counted from 1.
    std::function<void(int)> on_pause;
    std::string output;
  };

  // The fields not set here keep their defaults. StartFailures relies on that: it expects the exit
  // code 0 from a service that was never given one.
  winsim::service::service_t service_in_state(DWORD state) {
    winsim::service::service_t service;
    service.state = state;
    return service;
  }
}  // namespace

TEST_F(ServiceControl, RunningCheck) {
  // Nothing is installed yet, so the manager opens but the service does not, and the answer is
  // false with the error logged.
  EXPECT_FALSE(run([](auto) { return platf::service_running(); }));
  EXPECT_TRUE(printed("OpenService() failed: " + std::to_string(error_service_does_not_exist)));

  winsim::service::install(service_name, service_in_state(SERVICE_STOPPED));
  EXPECT_FALSE(run([](auto) { return platf::service_running(); }));
  winsim::service::set_state(service_name, SERVICE_RUNNING);
  EXPECT_TRUE(run([](auto) { return platf::service_running(); }));

  // The scripted failure hits one call only. The next case reaches QueryServiceStatus, which it
  // could not do if opening the manager still failed.
  winsim::fail_next("OpenSCManagerA", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(run([](auto) { return platf::service_running(); }));
  EXPECT_TRUE(printed("OpenSCManager() failed: 5"));

  winsim::fail_next("QueryServiceStatus", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(run([](auto) { return platf::service_running(); }));
  EXPECT_TRUE(printed("QueryServiceStatus() failed: 5"));
}

TEST_F(ServiceControl, StartingAServiceThatAlreadyRuns) {
  winsim::service::install(service_name, service_in_state(SERVICE_RUNNING));
  EXPECT_TRUE(run([](auto pause) { return platf::start_host_service(pause); }));
  // The text itself ends in three dots and each pause adds one, so one pause gives four. Even a
  // service that already runs is asked to start and polled once.
  EXPECT_EQ(progress("Starting"), "Starting Lumivane....\n");
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(winsim::service::start_count(service_name), 1);
}

TEST_F(ServiceControl, StartingPollsUntilTheServiceRuns) {
  auto service = service_in_state(SERVICE_STOPPED);
  // Each poll takes the next state from this list. Three states mean three pauses, hence three
  // dots after the text's own three.
  service.states_after_start = {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING};
  winsim::service::install(service_name, service);
  EXPECT_TRUE(run([](auto pause) { return platf::start_host_service(pause); }));
  EXPECT_EQ(progress("Starting"), "Starting Lumivane......\n");
  EXPECT_EQ(winsim::service::state(service_name), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceControl, AServiceThatStopsDuringItsStartReportsItsExitCode) {
  auto service = service_in_state(SERVICE_STOPPED);
  service.states_after_start = {SERVICE_START_PENDING, SERVICE_STOPPED};
  // This is the service's own exit code, not an error of the start call. It has to show up as the
  // number in the failure line.
  service.exit_code = error_process_aborted;
  winsim::service::install(service_name, service);
  EXPECT_FALSE(run([](auto pause) { return platf::start_host_service(pause); }));
  EXPECT_TRUE(printed("Lumivane failed to start: 1067"));
  EXPECT_EQ(pauses, 2);
}

TEST_F(ServiceControl, StartFailures) {
  EXPECT_FALSE(run([](auto pause) { return platf::start_host_service(pause); }));
  EXPECT_TRUE(printed("Starting Lumivane..."));
  EXPECT_EQ(pauses, 0) << "no service: nothing to poll";

  winsim::service::install(service_name, service_in_state(SERVICE_STOPPED));
  // Here the service exists but the start request itself is refused, so the function returns
  // before its first pause.
  winsim::fail_next("StartServiceA", error_service_disabled);
  EXPECT_FALSE(run([](auto pause) { return platf::start_host_service(pause); }));
  EXPECT_TRUE(printed("StartService() failed: 1058"));
  EXPECT_EQ(pauses, 0);

  auto unreadable = service_in_state(SERVICE_STOPPED);
  // The last state in the list repeats, so without the scripted failure this service would stay
  // pending until the poll limit.
  unreadable.states_after_start = {SERVICE_START_PENDING};
  winsim::service::install(service_name, unreadable);
  on_pause = [](int pause) {
    if (pause == 3) {
      winsim::fail_next("QueryServiceStatus", ERROR_ACCESS_DENIED);  // after two good reads
    }
  };
  EXPECT_FALSE(run([](auto pause) { return platf::start_host_service(pause); }));
  EXPECT_TRUE(printed("QueryServiceStatus() failed: 5"));
  // The last status that could be read was start pending with exit code 0, so the failed read ends
  // the polling and the outcome is reported from that older status.
  EXPECT_TRUE(printed("Lumivane failed to start: 0")) << "decided on the last status read";
  EXPECT_EQ(pauses, 3);
}

TEST_F(ServiceControl, AServiceStuckStartingIsGivenUpOnAfterTheLimit) {
  auto stuck = service_in_state(SERVICE_STOPPED);
  stuck.states_after_start = {SERVICE_START_PENDING};
  winsim::service::install(service_name, stuck);
  EXPECT_FALSE(run([](auto pause) { return platf::start_host_service(pause); }));
  EXPECT_EQ(pauses, platf::start_poll_limit);
  // One dot for each pause up to the limit, then the line is closed. The message about giving up
  // is looked for separately, since progress() returns only this line.
  EXPECT_EQ(progress("Starting"), "Starting Lumivane..." + std::string(platf::start_poll_limit, '.') + "\n");
  EXPECT_TRUE(printed("giving up"));
}

// The connection table is scripted: the machine's own holds other processes'
// listeners and connections, on any port.
TEST_F(ServiceControl, WaitingForTheWebInterfaceLooksForAListenerOnItsPort) {
  // A row gives the state, the local address and port, then the remote address and port, which the
  // listening rows leave out. Only a listening row whose local port is the requested one counts;
  // connections that mention 20001 on either side do not.
  struct case_t {
    const char *name;
    tcp_rows_t rows;
    bool found;
  };

  const case_t cases[] = {
    {"listening on loopback", {{MIB_TCP_STATE_LISTEN, "127.0.0.1", 20001}}, true},
    {"listening on every address", {{MIB_TCP_STATE_LISTEN, "0.0.0.0", 20001}}, true},
    {"among other connections",
     {{MIB_TCP_STATE_TIME_WAIT, "127.0.0.1", 20001, "127.0.0.1", 40000},
      {MIB_TCP_STATE_ESTAB, "127.0.0.1", 40001, "127.0.0.1", 20001},
      {MIB_TCP_STATE_LISTEN, "0.0.0.0", 20001}},
     true},
    {"an empty table", {}, false},
    {"only connections on its port",
     {{MIB_TCP_STATE_TIME_WAIT, "127.0.0.1", 20001, "127.0.0.1", 40000}, {MIB_TCP_STATE_ESTAB, "127.0.0.1", 20001, "127.0.0.1", 40001}},
     false},
    {"listening on the base port", {{MIB_TCP_STATE_LISTEN, "0.0.0.0", 20000}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    winsim::iphlp::set_tcp_rows(c.rows);
    EXPECT_EQ(run([](auto pause) { return platf::wait_for_web_ui(20001, pause); }), c.found);
    if (c.found) {
      EXPECT_EQ(progress("Waiting"), "Waiting for Web UI to be ready...\n");
      // The table is read before the first pause, so a listener that is already there costs no
      // wait.
      EXPECT_EQ(pauses, 0);
    }
    else {
      EXPECT_EQ(progress("Waiting"), "Waiting for Web UI to be ready..." + std::string(30, '.') + "timed out\n");
      // Thirty pauses of one second each make a limit of half a minute, none of it spent here
      // because the pause only counts.
      EXPECT_EQ(pauses, 30);
    }
  }
}

TEST_F(ServiceControl, WaitingForTheWebInterfacePollsUntilItListens) {
  winsim::iphlp::set_tcp_rows({{MIB_TCP_STATE_LISTEN, "0.0.0.0", 20000}});
  // The listener appears during the third pause, so the look right after it succeeds: three
  // pauses, three added dots. The base port's listener is there from the start and must not end
  // the wait.
  on_pause = [](int count) {
    if (count == 3) {
      winsim::iphlp::set_tcp_rows({{MIB_TCP_STATE_LISTEN, "0.0.0.0", 20000}, {MIB_TCP_STATE_LISTEN, "127.0.0.1", 20001}});
    }
  };
  EXPECT_TRUE(run([](auto pause) { return platf::wait_for_web_ui(20001, pause); }));
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(progress("Waiting"), "Waiting for Web UI to be ready......\n");
}

TEST_F(ServiceControl, AnUnreadableConnectionTableEndsTheWait) {
  // A table that cannot be read ends the wait at once instead of being polled again, hence no
  // pauses. The 50 in the message is this error's number.
  winsim::fail_next("GetTcpTable", ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(run([](auto pause) { return platf::wait_for_web_ui(47990, pause); }));
  EXPECT_TRUE(printed("Failed to query TCP table: 50"));
  EXPECT_EQ(pauses, 0);
}

TEST_F(ServiceControl, ElevatedStartRunsThisProgramWithShortcutAdmin) {
  bool ran = false;
  // The callback stands in for the launched program, so nothing is really started. It holds a
  // reference to the local flag, which must outlive the launch.
  winsim::shell::set_program([&](const winsim::shell::execute_call_t &) { ran = true; });
  // Compared with a count taken beforehand rather than with zero, so that handles open for other
  // reasons do not matter.
  auto handles_before = winsim::core::open_handle_count();
  EXPECT_TRUE(platf::run_elevated_service_start());
  EXPECT_TRUE(ran);
  EXPECT_EQ(winsim::core::open_handle_count(), handles_before) << "the process handle is closed";

  auto calls = winsim::shell::execute_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].verb, "runas");
  EXPECT_EQ(calls[0].parameters, "--shortcut-admin");
  EXPECT_EQ(calls[0].directory, "");
  EXPECT_EQ(calls[0].show, SW_SHOWNORMAL);
  EXPECT_EQ(calls[0].mask, 0x8140u);
  EXPECT_FALSE(calls[0].file.empty()) << "this program's own path";

  winsim::fail_next("ShellExecuteExW", 1223);  // the user declined
  // run() is used here only to capture the log line; the function takes no pause callback.
  EXPECT_FALSE(run([](auto) { return platf::run_elevated_service_start(); }));
  EXPECT_TRUE(printed("Failed executing shell command: 1223"));
}

TEST_F(ServiceControl, GeForceExperienceStreamingSetting) {
  const std::string key = "SOFTWARE\\NVIDIA Corporation\\NvStream";
  EXPECT_FALSE(platf::gfe_streaming_enabled()) << "absent";

  winsim::registry::set_dword(HKEY_LOCAL_MACHINE, key, "EnableStreaming", 1);
  EXPECT_TRUE(platf::gfe_streaming_enabled());
  winsim::registry::set_dword(HKEY_LOCAL_MACHINE, key, "EnableStreaming", 0);
  EXPECT_FALSE(platf::gfe_streaming_enabled());
  // Writes the same value name again with another type. The text "1" must not be read as the
  // number 1.
  winsim::registry::set_string(HKEY_LOCAL_MACHINE, key, "EnableStreaming", "1");
  EXPECT_FALSE(platf::gfe_streaming_enabled()) << "a string value is not the setting";
  // The machine's key still holds the string from the step before, so a true result could only
  // come from the user's key.
  winsim::registry::set_dword(HKEY_CURRENT_USER, key, "EnableStreaming", 1);
  EXPECT_FALSE(platf::gfe_streaming_enabled()) << "only the machine's setting counts";
}
