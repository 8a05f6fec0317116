/**
 * @file tests/winsim/process_test.cpp
 * @brief The substitute's processes, jobs, console windows and tokens:
 *        real Linux processes behind the Windows process functions.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
#include <winsim/core.h>
#include <winsim/process.h>
#include <winuser.h>
#include <wtsapi32.h>

#include "winsim/src/strings/utf.h"

namespace {
  using namespace std::chrono_literals;
  using namespace std::string_literals;

  std::u16string wide(const std::string &text) {
    return winsim::strings::to_utf16(text);
  }

  /** A process started by CreateProcessW, closed and killed at the end of the test. */
  struct started_t {
    // Stays zeroed until a start succeeds. The null process handle tells the destructor that there
    // is nothing to end or close.
    PROCESS_INFORMATION info {};

    ~started_t() {
      if (info.hProcess) {
        // Fails without harm when the process has already ended. The wait comes before the handles
        // are closed, so no process is still running when the test body is left.
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
      }
    }
  };

  /** Starts a command line, in a job when one is given, with std handles to `output` when given. */
  bool start(started_t &started, const std::string &command_line, HANDLE job = nullptr, std::FILE *output = nullptr, const WCHAR *environment = nullptr, DWORD flags = CREATE_NEW_CONSOLE) {
    STARTUPINFOEXW startup {};
    // The size must be that of the extended structure. Together with EXTENDED_STARTUPINFO_PRESENT
    // it says that an attribute list follows the plain start-up information.
    startup.StartupInfo.cb = sizeof(startup);
    SIZE_T size = 0;
    // With a null list the call only reports the number of bytes needed. It returns failure by
    // design, so its result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<BYTE> list_memory(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    EXPECT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
    if (job) {
      // The list refers to the value by address. `job` is a parameter of this function and so
      // lives until after CreateProcessW has used it.
      EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof(job), nullptr, nullptr));
    }
    startup.lpAttributeList = list;
    // Handles are inherited only when there is an output file; the call below passes `output !=
    // nullptr` for that. Standard output and error share the one file.
    if (output) {
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdOutput = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(output)));
      startup.StartupInfo.hStdError = startup.StartupInfo.hStdOutput;
    }
    // CreateProcessW takes the command line as a writable buffer, so it needs a string of its own
    // and not a constant.
    auto line = wide(command_line);
    flags |= EXTENDED_STARTUPINFO_PRESENT | (environment ? CREATE_UNICODE_ENVIRONMENT : 0);
    const auto created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != nullptr, flags, const_cast<WCHAR *>(environment), nullptr, &startup.StartupInfo, &started.info);
    // The tests read GetLastError() after this function returns, so nothing placed between
    // CreateProcessW and the return may change the last error.
    DeleteProcThreadAttributeList(list);
    return created;
  }

  DWORD exit_code_of(HANDLE process) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }

  // Counts the processes in the job that are running now, including children that were started by
  // its members and for which the test has no handle.
  DWORD active_processes(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting {};
    EXPECT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting), nullptr));
    return accounting.ActiveProcesses;
  }

  // Gives each test an empty job. Processes started outside it are ended by started_t, whose
  // destructor runs at the end of the test body and so before TearDown.
  class winsim_process_test: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      job_ = CreateJobObjectW(nullptr, nullptr);
      ASSERT_NE(nullptr, job_);
    }

    void TearDown() override {
      // Ends what is left in the job, such as a grandchild that no started_t knows of. This has to
      // come before the job handle is closed, as it needs the handle.
      TerminateJobObject(job_, 1);
      CloseHandle(job_);
      winsim::reset_all();
    }

    HANDLE job_ = nullptr;
  };

  TEST_F(winsim_process_test, reports_still_active_then_the_exit_code) {
    started_t started;
    // The process has to live long enough for the two checks that follow to see it running, and
    // then ends with code 7.
    ASSERT_TRUE(start(started, std::string {EXIT_AFTER_PROGRAM} + " 200 7"));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), exit_code_of(started.info.hProcess));
    // A timeout of 0 only asks for the state: WAIT_TIMEOUT means that the process has not ended
    // yet.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(started.info.hProcess, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(started.info.hProcess, INFINITE));
    EXPECT_EQ(7u, exit_code_of(started.info.hProcess));
    // The id can still be read after the exit, because the open handle keeps the process object
    // alive.
    EXPECT_EQ(started.info.dwProcessId, GetProcessId(started.info.hProcess));
  }

  TEST_F(winsim_process_test, a_terminated_process_ends_with_the_given_code) {
    started_t started;
    ASSERT_TRUE(start(started, std::string {IGNORE_TERM_PROGRAM} + " 10000"));
    ASSERT_TRUE(TerminateProcess(started.info.hProcess, 42));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(started.info.hProcess, INFINITE));
    EXPECT_EQ(42u, exit_code_of(started.info.hProcess));
    // A process that has ended cannot be terminated again; its code stays 42.
    EXPECT_FALSE(TerminateProcess(started.info.hProcess, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  }

  TEST_F(winsim_process_test, fails_for_missing_programs_and_folders) {
    started_t started;
    EXPECT_FALSE(start(started, "/no/such/program"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // The program exists this time, so the failure is the injected one.
    winsim::fail_next("CreateProcessW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(start(started, std::string {EXIT_AFTER_PROGRAM} + " 0 0"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // Neither the missing program nor the injected failure counts as a creation; the list holds
    // successful starts only.
    EXPECT_TRUE(winsim::process::creations().empty());
  }

  TEST_F(winsim_process_test, the_child_gets_the_block_and_the_output_file) {
    std::FILE *output = std::tmpfile();
    ASSERT_NE(nullptr, output);
    // The `s` suffix keeps the zeros inside the literal. A plain literal would be cut at the first
    // one, leaving just LV_ONE=1. Each entry ends with a zero, and an empty entry ends the block.
    const std::u16string block = u"LV_ONE=1\0Lv_Two=two words\0\0"s;
    started_t started;
    // After the C++ escapes the command line holds "quoted \"arg\"", which Windows quoting rules
    // turn into one argument with inner quotes. PATH is asked for to show that the block replaces
    // the parent's environment and is not added to it.
    ASSERT_TRUE(start(started, std::string {PRINT_ENV_PROGRAM} + " --text \"quoted \\\"arg\\\"\" LV_ONE Lv_Two PATH", nullptr, output, block.c_str()));
    WaitForSingleObject(started.info.hProcess, INFINITE);

    // The child must have ended before the file is read, and the position has to go back to the
    // start to reach what it wrote.
    std::rewind(output);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), output));
    std::fclose(output);
    EXPECT_EQ("quoted \"arg\"\nLV_ONE=1\nLv_Two=two words\nPATH unset\n", text);

    const auto creation = winsim::process::creations().back();
    EXPECT_EQ((std::vector<std::string> {"LV_ONE=1", "Lv_Two=two words"}), creation.environment);
    // Index 0 is the program and 1 is --text, so the quoted text is at 2.
    EXPECT_EQ("quoted \"arg\"", creation.arguments[2]);
    EXPECT_TRUE(creation.std_handles);
  }

  TEST_F(winsim_process_test, a_job_counts_lists_and_ends_its_processes_and_their_children) {
    started_t parent;
    // The parent starts a child of its own and exits with 0. Only the parent is placed in the job
    // by the test; its child gets there by inheritance.
    ASSERT_TRUE(start(parent, std::string {SPAWN_GRANDCHILD_PROGRAM} + " 10000", job_));
    WaitForSingleObject(parent.info.hProcess, INFINITE);
    EXPECT_EQ(0u, exit_code_of(parent.info.hProcess));

    // The grandchild outlives its parent in the job.
    EXPECT_EQ(1u, active_processes(job_));
    started_t second;
    ASSERT_TRUE(start(second, std::string {IGNORE_TERM_PROGRAM} + " 10000", job_));
    EXPECT_EQ(2u, active_processes(job_));

    // A list that does not fit says how many there are.
    BYTE small[16] {};
    DWORD returned = 0;
    EXPECT_FALSE(QueryInformationJobObject(job_, JobObjectBasicProcessIdList, small, sizeof(small), &returned));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    const auto *partial = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(small);
    EXPECT_EQ(2u, partial->NumberOfAssignedProcesses);
    EXPECT_EQ(1u, partial->NumberOfProcessIdsInList);
    EXPECT_EQ(16u, returned);

    ASSERT_TRUE(TerminateJobObject(job_, 1));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(second.info.hProcess, INFINITE));
    EXPECT_EQ(1u, exit_code_of(second.info.hProcess));
    // The test has no handle for the grandchild to wait on, so it polls the count: at most 200
    // times with 5 ms between, about one second.
    for (int attempt = 0; attempt < 200 && active_processes(job_) != 0; ++attempt) {
      Sleep(5);
    }
    EXPECT_EQ(0u, active_processes(job_));
  }

  TEST_F(winsim_process_test, closing_a_console_window_sends_sigterm) {
    started_t windowed;
    ASSERT_TRUE(start(windowed, std::string {EXIT_AFTER_PROGRAM} + " 10000 0", job_));
    // Must come after the first start and before the second, so that only the first process gets a
    // console window.
    winsim::process::set_new_processes_have_windows(false);
    started_t windowless;
    ASSERT_TRUE(start(windowless, std::string {EXIT_AFTER_PROGRAM} + " 10000 0", job_, nullptr, nullptr, CREATE_NO_WINDOW));

    // Carries data in and out of the EnumWindows callback. The lambda must not capture anything to
    // serve as a plain function pointer, so it reaches this structure through the LPARAM.
    struct found_t {
      std::vector<DWORD> wanted;
      std::vector<DWORD> pids;
      std::vector<HWND> windows;
    } found {{windowed.info.dwProcessId, windowless.info.dwProcessId}, {}, {}};
    EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto &found = *reinterpret_cast<found_t *>(parameter);
        DWORD pid = 0;
        // Windows of processes other than the two started here are skipped, so they cannot upset
        // the comparison below.
        if (GetWindowThreadProcessId(window, &pid) && std::find(found.wanted.begin(), found.wanted.end(), pid) != found.wanted.end()) {
          found.pids.push_back(pid);
          found.windows.push_back(window);
        }
        // TRUE asks for the next window; FALSE would end the enumeration early.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found)
    );
    // Exactly one entry proves both halves: the first process has one window and the second has
    // none.
    ASSERT_EQ((std::vector<DWORD> {windowed.info.dwProcessId}), found.pids);
    ASSERT_TRUE(SendNotifyMessageW(found.windows.front(), WM_CLOSE, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(windowed.info.hProcess, 5000));
    // An end by signal is reported as 128 plus the signal number; SIGTERM is 15, so the code is
    // 143. The windowless process received nothing and still runs.
    EXPECT_EQ(static_cast<DWORD>(128 + 15), exit_code_of(windowed.info.hProcess));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(windowless.info.hProcess, 0));
  }

  TEST_F(winsim_process_test, tokens_follow_the_modelled_console_user) {
    HANDLE token = nullptr;
    // A user's token is only handed out to a program running as the system account, which is not
    // the default in the model.
    EXPECT_FALSE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD), GetLastError());

    winsim::process::set_running_as_system(true);
    ASSERT_TRUE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token));
    TOKEN_ELEVATION_TYPE type {};
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size));
    EXPECT_EQ(TokenElevationTypeLimited, type);
    // The console user has two tokens: a limited one and, linked to it, the full one. The linked
    // token is a handle of its own and is closed separately below.
    TOKEN_LINKED_TOKEN linked {};
    ASSERT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size));
    ASSERT_TRUE(GetTokenInformation(linked.LinkedToken, TokenElevationType, &type, sizeof(type), &size));
    EXPECT_EQ(TokenElevationTypeFull, type);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators));
    // Starts as TRUE so that the expected FALSE must have been written by the call.
    BOOL member = TRUE;
    ASSERT_TRUE(CheckTokenMembership(token, administrators, &member));
    EXPECT_FALSE(member);  // a UAC-limited token
    ASSERT_TRUE(CheckTokenMembership(linked.LinkedToken, administrators, &member));
    EXPECT_TRUE(member);
    FreeSid(administrators);

    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_TRUE(winsim::process::impersonating());
    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(winsim::process::impersonating());

    CloseHandle(linked.LinkedToken);
    CloseHandle(token);
    winsim::process::set_console_session_active(false);
    // The value that stands for no session being attached to the console.
    EXPECT_EQ(0xFFFFFFFFu, WTSGetActiveConsoleSessionId());
  }

  TEST_F(winsim_process_test, environment_names_ignore_case) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"LV_WINSIM_CASE", u"one"));
    // Changes the variable set above instead of adding a second one. The first spelling stays:
    // getenv, which minds case, finds the new value under LV_WINSIM_CASE and nothing under the
    // lower-case name.
    ASSERT_TRUE(SetEnvironmentVariableW(u"lv_winsim_case", u"two"));
    WCHAR value[16] {};
    // The result is the length without the terminator, 3 for "two".
    EXPECT_EQ(3u, GetEnvironmentVariableW(u"Lv_Winsim_Case", value, 16));
    EXPECT_EQ(u"two", std::u16string {value});
    EXPECT_STREQ("two", std::getenv("LV_WINSIM_CASE"));
    EXPECT_EQ(nullptr, std::getenv("lv_winsim_case"));
    // A null value deletes the variable, again whatever the case of the name.
    ASSERT_TRUE(SetEnvironmentVariableW(u"lv_WINSIM_case", nullptr));
    EXPECT_EQ(nullptr, std::getenv("LV_WINSIM_CASE"));
  }
  TEST_F(winsim_process_test, shutdown_parameters_are_recorded_within_the_application_levels) {
    EXPECT_FALSE(winsim::process::shutdown_parameters());
    // Lies above the range for applications, which ends at 0x4FF. The call is refused and records
    // nothing, so the optional stays empty.
    EXPECT_FALSE(SetProcessShutdownParameters(0x500, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(winsim::process::shutdown_parameters());
    ASSERT_TRUE(SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY));
    const auto recorded = winsim::process::shutdown_parameters();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(0x100u, recorded->level);
    EXPECT_EQ(static_cast<DWORD>(SHUTDOWN_NORETRY), recorded->flags);
    winsim::reset_all();
    EXPECT_FALSE(winsim::process::shutdown_parameters());
  }
}  // namespace
