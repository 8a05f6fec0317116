/**
 * @file tests/platform/windows/process/process_launch_test.cpp
 * @brief Starting commands as the interactive user, resolving commands
 *        through associations, and asking process groups to exit.
 */
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/core.h>
#include <winsim/process.h>

#include "src/platform/process.h"
#include "src/platform/windows/process/process_launch.h"
#include "src/platform/windows/system/misc.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  using platf::wide_string_t;

  // Lets the expectations be plain UTF-8 literals, which also print readably when a comparison
  // fails.
  std::string narrow(const wide_string_t &text) {
    return platf::wide_to_utf8(text);
  }

  wide_string_t wide(const std::string &text) {
    return platf::utf8_to_wide(text);
  }

  /** Resets the substitute's model around each test. */
  class platform_process_test: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
    }

    // Lives as long as the fixture, so it holds the messages of the whole test. Tests that loop
    // over cases use a capture of their own where an earlier case could otherwise satisfy a check.
    test_support::log_capture_t log_;
  };

  TEST(quote_for_command_line, quotes_only_when_needed_and_doubles_backslashes_before_quotes) {
    struct case_t {
      const char *argument;
      const char *quoted;
    } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {R"(C:\path\)", R"(C:\path\)"},
      {"two words", R"("two words")"},
      {R"(ends with\)", R"("ends with\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {"tab\there", "\"tab\there\""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.argument);
      EXPECT_EQ(c.quoted, narrow(platf::quote_for_command_line(wide(c.argument))));
    }
  }

  TEST(escape_for_cmd, carets_every_special_character) {
    EXPECT_EQ("a^&b", narrow(platf::escape_for_cmd(wide("a&b"))));
    // All ten special characters in one string, including the caret, which becomes two. The
    // letters and the space after them stay as they are.
    EXPECT_EQ("^(^)^%^!^^^\"^<^>^&^|x y", narrow(platf::escape_for_cmd(wide("()%!^\"<>&|x y"))));
  }

  TEST_F(platform_process_test, resolves_documents_and_urls_through_their_open_command) {
    // The template exercises each replacement: %1 is the document, %* all later arguments, %2 the
    // first of them, %% a percent sign and %w the working folder. The lone percent sign at the end
    // is dropped.
    winsim::process::set_association(".txt", "editor.exe \"%1\" %* %2 %% %w end%");
    winsim::process::set_association("https", "browser.exe %1");
    struct case_t {
      const char *cmd;
      const char *line;
    } cases[] = {
      {"notepad.exe file.txt", "notepad.exe file.txt"},
      {"NOTEPAD.EXE a b", "NOTEPAD.EXE a b"},
      {R"(C:\tools\run --x)", R"(C:\tools\run --x)"},
      {R"("my notes.txt")", R"(editor.exe "my notes.txt"   % C:\work end)"},
      {R"(notes.TXT "two words" dir\ "" last)", R"(editor.exe "notes.TXT" "two words" dir\  last two words % C:\work end)"},
      {"https://example.com/a b", "browser.exe https://example.com/a"},
    };
    // For the fourth command %* and %2 are empty, which leaves three spaces in a row. For the
    // fifth, %* quotes each argument again where needed, so the empty one shows only as a double
    // space, while %2 is inserted without quotes. The URL's template has no %*, so its extra
    // argument b is lost.
    for (const auto &c : cases) {
      SCOPED_TRACE(c.cmd);
      DWORD flags = CREATE_NEW_CONSOLE;
      EXPECT_EQ(c.line, narrow(platf::resolve_command(c.cmd, wide(R"(C:\work)"), nullptr, flags)));
      // The creation flags only change when the command has to go through cmd.exe, which none of
      // these do.
      EXPECT_EQ(static_cast<DWORD>(CREATE_NEW_CONSOLE), flags);
    }
    // Executables and names without extension are never looked up.
    const auto queries = winsim::process::association_queries();
    // Two documents and one URL out of six commands. The URL is looked up by its scheme, without
    // the colon.
    ASSERT_EQ(3u, queries.size());
    EXPECT_EQ(".txt", queries[0].key);
    EXPECT_EQ("https", queries[2].key);
    EXPECT_TRUE(log_.contains("Info: Resolved user-provided command 'https://example.com/a b' to 'browser.exe https://example.com/a'"));
  }

  TEST_F(platform_process_test, unregistered_types_go_through_the_cmd_trampoline) {
    DWORD flags = CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT;
    const auto line = platf::resolve_command("game.lnk a&b \"c d\"", {}, nullptr, flags);
    // The empty quotes after start are the window title; without them start would take the quoted
    // target as the title. With /wait, cmd.exe stays until the target ends. The target is only
    // quoted, while each argument is first quoted for the command line and then escaped for cmd,
    // so the quotes around c d carry carets.
    EXPECT_EQ(R"(cmd.exe /c start "" /wait "game.lnk" a^&b ^"c d^")", narrow(line));
    // The new console is replaced by no window, which keeps the helper cmd.exe out of sight, and
    // the unrelated environment flag survives.
    EXPECT_EQ(static_cast<DWORD>(CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT), flags);
    EXPECT_TRUE(log_.contains("Warning: Using trampoline to handle target: game.lnk a&b \"c d\""));
  }

  TEST_F(platform_process_test, odd_templates_and_failures_leave_sane_lines) {
    // An unknown letter, an argument number past the end and a lone percent sign at the end. All
    // three vanish from the line and only the first is logged, with the letter as its character
    // code, 120 for x.
    winsim::process::set_association(".x", "run %x%9|%");
    DWORD flags = 0;
    EXPECT_EQ("run |", narrow(platf::resolve_command("file.x", {}, nullptr, flags)));
    EXPECT_TRUE(log_.contains("Warning: Unsupported argument replacement: %%120"));

    // A failing query differs from a type without a command: the line stays as written instead of
    // going through cmd.exe.
    winsim::fail_next("AssocQueryStringW", static_cast<DWORD>(E_FAIL));
    EXPECT_EQ("file.x", narrow(platf::resolve_command("file.x", {}, nullptr, flags)));
    EXPECT_TRUE(log_.contains("Warning: Failed to query command string for raw command: file.x [80004005]"));

    winsim::fail_next("UrlGetPartW", static_cast<DWORD>(E_POINTER));
    EXPECT_EQ("ab://x", narrow(platf::resolve_command("ab://x", {}, nullptr, flags)));
    EXPECT_TRUE(log_.contains("Warning: Failed to extract URL scheme from URL: ab://x [80004003]"));

    // Nothing but spaces gives no first argument to look up, so the text is returned unchanged.
    EXPECT_EQ("   ", narrow(platf::resolve_command("   ", {}, nullptr, flags)));
    EXPECT_TRUE(log_.contains("Warning: Failed to split command string:    "));
  }

  TEST_F(platform_process_test, a_user_token_maps_the_user_hives_for_the_query_only) {
    winsim::process::set_running_as_system(true);
    winsim::process::set_association(".txt", "editor.exe %1");
    const auto token = platf::console_user_token(false);
    ASSERT_NE(nullptr, token);
    DWORD flags = 0;
    // The override of HKEY_CLASSES_ROOT applies to the whole process. The query must see the
    // user's classes, and the override must be gone once resolve_command() returns, or other
    // lookups by the host would read the user's keys.
    EXPECT_EQ("editor.exe a.txt", narrow(platf::resolve_command("a.txt", {}, token, flags)));
    ASSERT_EQ(1u, winsim::process::association_queries().size());
    EXPECT_TRUE(winsim::process::association_queries()[0].user_classes_mapped);
    EXPECT_FALSE(winsim::process::predefined_keys_overridden());

    // When the user's keys cannot be opened the command stays as written.
    winsim::fail_next("RegOpenCurrentUser", 2);
    EXPECT_EQ("a.txt", narrow(platf::resolve_command("a.txt", {}, token, flags)));
    EXPECT_TRUE(log_.contains("Error: Failed to open user key for target user: 2"));
    winsim::fail_next("RegOverridePredefKey", 5);
    EXPECT_EQ("a.txt", narrow(platf::resolve_command("a.txt", {}, token, flags)));
    EXPECT_TRUE(log_.contains("Error: Failed to override HKEY_CLASSES_ROOT: 5"));
    // After a failed override nothing may stay mapped either.
    EXPECT_FALSE(winsim::process::predefined_keys_overridden());
    // The token belongs to the caller of console_user_token(); resolve_command() only borrows it,
    // so one token serves all three calls.
    CloseHandle(token);
  }

  TEST(environment_block, writes_each_entry_and_one_more_terminator) {
    auto env = platf::environment_t::from_strings({"A=1", "Long=two words", "=C:=C:\\"});
    const auto block = platf::create_environment_block(env);
    // The length is given because the text contains terminators: 4 characters for the first entry,
    // 15 for the second, 8 for the third and 1 for the end of the block make 28. The entry whose
    // name starts with an equals sign is kept as it is.
    EXPECT_EQ(std::u16string(u"A=1\0Long=two words\0=C:=C:\\\0\0", 28), std::u16string(block.begin(), block.end()));
    // An empty environment is just the final terminator.
    EXPECT_EQ(1u, platf::create_environment_block({}).size());

    // A value received from a client cannot smuggle in a variable of its own.
    platf::environment_t client;
    // The explicit length of 9 keeps the embedded terminator and the text after it in the value;
    // without it the string would end at 12. The block then holds 9 characters and two
    // terminators, 11 in all.
    client.set("PARAMS", std::string {"12\0EVIL=1", 9});
    const auto cut = platf::create_environment_block(client);
    EXPECT_EQ(std::u16string(u"PARAMS=12\0\0", 11), std::u16string(cut.begin(), cut.end()));
  }

  TEST_F(platform_process_test, the_user_profile_wins_and_extends_path) {
    winsim::process::set_user_profile_environment({{"PATH", "C:\\u"}, {"USERPROFILE", "C:\\Users\\me"}, {"TEMP", "C:\\t"}});
    // Both names differ from the profile's only in case, to show that names are matched without
    // regard to case and that the spelling already present is kept.
    auto env = platf::environment_t::from_strings({"Path=C:\\c", "temp=mine", "KEEP=1"});
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    ASSERT_TRUE(platf::merge_user_env(env, token));
    CloseHandle(token);
    ASSERT_NE(nullptr, env.find_name("PATH"));
    EXPECT_EQ("Path", *env.find_name("PATH"));
    // PATH is the exception to the rule that the profile's value replaces the existing one: the
    // two are joined, with the user's part first, so it is searched first.
    EXPECT_EQ("C:\\u;C:\\c", *env.find("Path"));
    EXPECT_EQ("C:\\t", *env.find("TEMP"));
    EXPECT_EQ("temp", *env.find_name("TEMP"));
    EXPECT_EQ("1", *env.find("KEEP"));
    EXPECT_EQ("C:\\Users\\me", *env.find("USERPROFILE"));
  }

  /** Runs commands through `platf::run_command` with helper programs and a temporary folder. */
  class run_command_test: public platform_process_test {
  protected:
    // Passes ec on as it stands. run_command() starts nothing when ec already holds an error, so a
    // test that reuses the variable must know what is left in it.
    platf::child_t run(const std::string &cmd, std::error_code &ec, bool elevated = false, std::FILE *output = nullptr, const std::filesystem::path &folder = {}) {
      return platf::run_command(elevated, true, cmd, folder, env_, output, ec, nullptr);
    }

    test_support::temp_folder_t folder_;
    platf::environment_t env_ = platf::environment_t::from_strings({"LV_RUN=42"});
  };

  TEST_F(run_command_test, starts_in_the_folder_with_the_environment_and_output) {
    const auto output_path = folder_.path() / "out.log";
    std::FILE *output = platf::open_output_file(output_path.string());
    ASSERT_NE(nullptr, output);
    std::error_code ec;
    // The helper prints its folder and the two variables named. HOME is not in env_, so "HOME
    // unset" shows that the child gets the environment built for it and not a copy of the host's.
    auto child = run(std::string {PRINT_ENV_PROGRAM} + " --cwd LV_RUN HOME", ec, false, output, folder_.path());
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(child.valid());
    // The child must have ended before the file is read, or the text could be incomplete. The
    // host's own handle to the file stays the test's to close.
    child.wait(ec);
    std::fclose(output);
    EXPECT_FALSE(ec);
    EXPECT_EQ(0, child.exit_code());
    EXPECT_EQ("cwd=" + folder_.path().string() + "\nLV_RUN=42\nHOME unset\n", test_support::read_text(output_path));
    EXPECT_TRUE(log_.contains(" running with PID " + std::to_string(child.id())));

    const auto creation = winsim::process::creations().back();
    // Compares the whole value, so a flag added to or dropped from the launch fails here.
    EXPECT_EQ(static_cast<DWORD>(0x1080410), creation.flags);
    // The output file reaches the child as an inherited standard handle, which needs both
    // settings.
    EXPECT_TRUE(creation.std_handles);
    EXPECT_TRUE(creation.inherit_handles);
    EXPECT_FALSE(creation.as_user);
  }

  TEST_F(run_command_test, puts_the_start_folder_before_the_host_path_only_during_the_launch) {
    const char *saved = std::getenv("PATH");
    // Copied into a string because the pointer from getenv() may no longer be valid once setenv()
    // changes the variable.
    const std::optional<std::string> previous = saved ? std::optional<std::string> {saved} : std::nullopt;
    setenv("PATH", "/usr/bin:/bin", 1);
    // Found through the start folder that the launch puts in front of PATH.
    const auto program = folder_.write("bin/local_tool", "");
    // copy_file() does not create folders, so an empty file is written to bin/ first and then
    // overwritten with the program.
    std::filesystem::copy_file(EXIT_AFTER_PROGRAM, program, std::filesystem::copy_options::overwrite_existing);
    std::error_code ec;
    auto child = run("local_tool 0 3", ec, false, nullptr, folder_.path() / "bin");
    EXPECT_FALSE(ec) << ec.message();
    child.wait(ec);
    // The second argument of the helper is its exit code, so 3 proves that this copy was found and
    // ran, and not some other program.
    EXPECT_EQ(3, child.exit_code());
    EXPECT_STREQ("/usr/bin:/bin", std::getenv("PATH"));

    // Without a PATH in the host the launch must remove its own again. Leaving an empty variable
    // behind would also be wrong, which is why the check is for a null pointer.
    unsetenv("PATH");
    child = run(std::string {EXIT_AFTER_PROGRAM} + " 0 0", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(nullptr, std::getenv("PATH"));
    // Puts back the real PATH for the tests that run later in this process; if there was none, it
    // stays unset.
    if (previous) {
      setenv("PATH", previous->c_str(), 1);
    }
  }

  // Breaks one system call per case. The cases with system set launch through the console user's
  // token, the others through the host's own token, so each group reaches calls that the other
  // does not. A null message means that only the error code is checked.
  TEST_F(run_command_test, reports_each_failure_with_its_error) {
    struct case_t {
      const char *name;
      bool system;
      const char *failing;
      DWORD failure;
      std::errc expected;
      const char *logged;
    } cases[] = {
      {"creation fails", false, "CreateProcessW", ERROR_ACCESS_DENIED, std::errc::invalid_argument, "Error: Failed to launch process: 5"},
      {"own token", false, "OpenProcessToken", ERROR_ACCESS_DENIED, std::errc::permission_denied, nullptr},
      {"profile environment", false, "CreateEnvironmentBlock", ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory, nullptr},
      {"attribute list", false, "HeapAlloc", 1, std::errc::not_enough_memory, nullptr},
      {"user token", true, "WTSQueryUserToken", ERROR_NO_TOKEN, std::errc::permission_denied, "Debug: QueryUserToken failed"},
      {"elevation type", true, "GetTokenInformation(TokenElevationType)", ERROR_ACCESS_DENIED, std::errc::permission_denied, "Debug: Retrieving token information failed: 5"},
      {"impersonation", true, "ImpersonateLoggedOnUser", ERROR_ACCESS_DENIED, std::errc::permission_denied, "Error: Failed to impersonate user: 5"},
      {"creation as user", true, "CreateProcessAsUserW", ERROR_DIRECTORY, std::errc::invalid_argument, "Error: Failed to launch process: 267"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh capture per case, so that a message from an earlier case cannot satisfy the check.
      // The numbers in the messages are the injected error codes, such as 5 for
      // ERROR_ACCESS_DENIED.
      test_support::log_capture_t log;
      winsim::process::set_running_as_system(c.system);
      winsim::fail_next(c.failing, c.failure);
      std::error_code ec;
      auto child = run(std::string {EXIT_AFTER_PROGRAM} + " 0 0", ec);
      EXPECT_EQ(std::make_error_code(c.expected), ec);
      EXPECT_FALSE(child.valid());
      // A child that never started reports still_active, so valid() has to be asked before the
      // exit code means anything.
      EXPECT_EQ(platf::child_t::still_active, child.exit_code());
      if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
      }
    }
    // No case resets the model, so this covers all of them: no failure may leave a recorded
    // creation behind, not even the two where the creation call itself fails.
    EXPECT_TRUE(winsim::process::creations().empty());

    winsim::process::set_running_as_system(true);
    winsim::process::set_console_session_active(false);
    std::error_code ec;
    run(std::string {EXIT_AFTER_PROGRAM} + " 0 0", ec);
    EXPECT_EQ(std::errc::permission_denied, ec);
    EXPECT_TRUE(log_.contains("Warning: There isn't an active user session, therefore it is not possible to execute commands under the users profile."));

    // An error already set on entry starts nothing.
    winsim::process::set_running_as_system(false);
    // Here ec still holds the permission error of the run before, on purpose. The host is no
    // longer the system account, so that old error is the only reason not to start.
    auto child = run(std::string {EXIT_AFTER_PROGRAM} + " 0 0", ec);
    EXPECT_FALSE(child.valid());
    EXPECT_TRUE(winsim::process::creations().empty());
  }

  TEST_F(run_command_test, the_system_account_starts_commands_as_the_console_user) {
    winsim::process::set_running_as_system(true);
    winsim::process::set_user_profile_environment({{"USERNAME", "player"}});
    struct case_t {
      const char *name;
      bool administrator;
      TOKEN_ELEVATION_TYPE type;
      bool asked;
      bool elevated;
      bool warned;
    } cases[] = {
      {"not asked", true, TokenElevationTypeLimited, false, false, false},
      {"administrator with a limited token", true, TokenElevationTypeLimited, true, true, false},
      {"standard user", false, TokenElevationTypeDefault, true, false, true},
      {"administrator without UAC", true, TokenElevationTypeDefault, true, true, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log;
      winsim::process::set_console_user(c.administrator, c.type);
      std::error_code ec;
      auto child = run(std::string {EXIT_AFTER_PROGRAM} + " 0 0", ec, c.asked);
      ASSERT_FALSE(ec) << ec.message();
      const auto creation = winsim::process::creations().back();
      EXPECT_TRUE(creation.as_user);
      EXPECT_EQ(c.elevated, creation.elevated_token);
      // Without a command resolution the process is created while the user is impersonated.
      EXPECT_TRUE(creation.impersonating);
      // The profile of the console user is merged in for launches made as that user.
      EXPECT_NE(creation.environment.end(), std::find(creation.environment.begin(), creation.environment.end(), "USERNAME=player"));
      EXPECT_EQ(c.warned, log.contains("Warning: This command requires elevation and the current user account logged in does not have administrator rights. For security reasons Lumivane will retain the same access level as the current user and will not elevate it."));
    }
    // Each launch impersonates the user for a while; the host must be itself again afterwards, or
    // its later work would run with the user's rights.
    EXPECT_FALSE(winsim::process::impersonating());

    winsim::process::set_console_user(true, TokenElevationTypeLimited);
    // When the elevated token cannot be had, the launch fails. Unlike for the standard user, it
    // does not fall back to a start without elevation.
    winsim::fail_next("GetTokenInformation(TokenLinkedToken)", ERROR_ACCESS_DENIED);
    std::error_code ec;
    run(std::string {EXIT_AFTER_PROGRAM} + " 0 0", ec, true);
    EXPECT_EQ(std::errc::permission_denied, ec);
    EXPECT_TRUE(log_.contains("Error: Retrieving linked token information failed: 5"));
  }

  TEST_F(run_command_test, a_resolved_document_is_created_after_impersonation_ended) {
    // Opening the user's key impersonates again, and its end ends the outer
    // impersonation too: the creation then runs as the host.
    winsim::process::set_running_as_system(true);
    // The helper's exit code comes from %2, so the 9 checked below shows that the argument of the
    // document went through the template into the started process.
    winsim::process::set_association(".game", std::string {EXIT_AFTER_PROGRAM} + " 0 %2");
    std::error_code ec;
    auto child = run("level.game 9", ec);
    ASSERT_FALSE(ec) << ec.message();
    child.wait(ec);
    EXPECT_EQ(9, child.exit_code());
    EXPECT_FALSE(winsim::process::creations().back().impersonating);
    EXPECT_FALSE(winsim::process::impersonating());
  }

  /** A job with helper processes in it. */
  class process_group_test: public platform_process_test {
  protected:
    // The base class resets the model first; the other way round, the reset would hit the group
    // just created.
    void SetUp() override {
      platform_process_test::SetUp();
      group_ = platf::process_group_t::create();
      ASSERT_TRUE(group_.valid());
    }

    // Starts a helper inside group_. It uses EXPECT because the ASSERT macros return without a
    // value and so do not compile in a function that returns one.
    platf::child_t start(const std::string &cmd) {
      std::error_code ec;
      auto child = platf::run_command(false, true, cmd, {}, {}, nullptr, ec, &group_);
      EXPECT_FALSE(ec) << ec.message();
      return child;
    }

    platf::process_group_t group_;
  };

  TEST_F(process_group_test, an_empty_group_runs_nothing_and_needs_no_asking) {
    EXPECT_FALSE(platf::group_has_running(group_.native_handle()));
    // With nobody to ask, the request counts as successful, so a caller need not go on to force an
    // end.
    EXPECT_TRUE(platf::ask_group_to_exit(group_.native_handle()));
  }

  TEST_F(process_group_test, closes_every_window_of_its_processes) {
    std::vector<platf::child_t> children;
    for (int index = 0; index < 3; ++index) {
      // The helpers are told to run far longer than the test should take, so the waits below end
      // soon only if the request to close reached each of them.
      children.push_back(start(std::string {EXIT_AFTER_PROGRAM} + " 10000 0"));
    }
    EXPECT_TRUE(platf::group_has_running(group_.native_handle()));
    EXPECT_TRUE(platf::ask_group_to_exit(group_.native_handle()));
    for (auto &child : children) {
      std::error_code ec;
      child.wait(ec);
      EXPECT_TRUE(log_.contains("Debug: Sent WM_CLOSE to PID: " + std::to_string(child.id())));
    }
    // Valid only after every child has been waited for; before that, a process could still be
    // closing.
    EXPECT_FALSE(platf::group_has_running(group_.native_handle()));
  }

  TEST_F(process_group_test, windowless_processes_cannot_be_asked) {
    // Has to come before start(), since it applies to processes created from then on.
    winsim::process::set_new_processes_have_windows(false);
    auto child = start(std::string {EXIT_AFTER_PROGRAM} + " 10000 0");
    // False tells the caller that asking was not enough. The process is still running, and
    // terminate() then ends it with exit code 1.
    EXPECT_FALSE(platf::ask_group_to_exit(group_.native_handle()));
    EXPECT_TRUE(platf::group_has_running(group_.native_handle()));
    group_.terminate();
    std::error_code ec;
    child.wait(ec);
    EXPECT_EQ(1, child.exit_code());
  }

  TEST_F(process_group_test, query_failures_are_logged_and_answer_false) {
    winsim::fail_next("QueryInformationJobObject", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platf::ask_group_to_exit(group_.native_handle()));
    EXPECT_TRUE(log_.contains("Warning: Failed to enumerate processes in group: 5"));
    winsim::fail_next("QueryInformationJobObject", ERROR_INVALID_HANDLE);
    // A failed query gives the same answer as an empty group; the log line is what tells the two
    // apart.
    EXPECT_FALSE(platf::group_has_running(group_.native_handle()));
    EXPECT_TRUE(log_.contains("Error: Failed to get job accounting info: 6"));
  }

  // Creating a group takes both a query and a change of the job's settings. If either fails,
  // create() returns a group that is not valid instead of one without its limits, and callers have
  // to check valid().
  TEST_F(process_group_test, a_group_that_cannot_be_set_up_is_empty) {
    winsim::fail_next("SetInformationJobObject", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platf::process_group_t::create().valid());
    EXPECT_TRUE(log_.contains("Error: SetInformationJobObject() failed: 5"));
    winsim::fail_next("QueryInformationJobObject", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platf::process_group_t::create().valid());
    EXPECT_TRUE(log_.contains("Error: QueryInformationJobObject() failed: 5"));
  }

  TEST_F(process_group_test, destroying_an_attached_group_ends_its_processes) {
    auto child = start(std::string {IGNORE_TERM_PROGRAM} + " 10000");
    // Assigning an empty group destroys the old one, and its job takes the processes down with it.
    // The helper ignores polite requests, so only a forced end explains the exit code of 1. The
    // child object is independent of the group and can still be waited for.
    group_ = {};
    std::error_code ec;
    child.wait(ec);
    EXPECT_EQ(1, child.exit_code());
  }
}  // namespace
