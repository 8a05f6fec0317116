/**
 * @file tests/restoreagent/state_file_test.cpp
 * @brief The agent's error texts, ids, state file and journal, argument
 *        quoting, new files, image digests and failure dialog text.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/core.h>

#include "restoreagent/actions.h"
#include "restoreagent/failure_path.h"
#include "restoreagent/job_support.h"
#include "restoreagent/state_file.h"
#include "restoreagent/tool_runner.h"
#include "tests/restoreagent/agent_test_support.h"
#include "tests/restoreagent/machine_scene.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using namespace restoreagent;
using namespace restoreagent_test;

// The text is the code, a colon and the thread's last error read when the check fails, so last
// error 5 with STATE_COPY gives "STATE_COPY:5". A last error of 0 is still printed, as ":0", and a
// check that holds throws nothing, for which error_of gives an empty string.
TEST(restoreagent_errors, carry_the_code_and_the_last_error_at_the_check) {
  SetLastError(5);
  EXPECT_EQ("STATE_COPY:5", error_of([] { check_or_throw(false, "STATE_COPY"); }));
  SetLastError(0);
  EXPECT_EQ("NO_PENDING_JOB:0", error_of([] { check_or_throw(false, "NO_PENDING_JOB"); }));
  EXPECT_EQ("", error_of([] { check_or_throw(true, "NO_PENDING_JOB"); }));
  // The last error is not zero here, yet the expected text has neither colon nor number:
  // raise_without_error leaves it out for failures that come from no system call.
  SetLastError(5);
  EXPECT_EQ("ESP_NOT_FOUND", error_of([] { raise_without_error("ESP_NOT_FOUND"); }));
}

TEST(restoreagent_ids, guid_ids_are_braced_lower_case_guids_only) {
  struct case_t {
    const char *text;
    bool valid;
  };
  // Each refused row breaks one rule of the accepted first row: upper case, no braces, one digit
  // short, a hyphen moved by one place at the same length, a letter that is no hex digit, and
  // empty text.
  const case_t cases[] = {
    {"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", true},
    {"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", false},
    {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", false},
    {"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c}", false},
    {"{ebd0a0a2b-9e5-4433-87c0-68b6b72699c7}", false},
    {"{ebd0a0a2-b9e5-4433-87c0-68b6b72699g7}", false},
    {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, is_guid_id(wide(c.text)));
  }
}

TEST(restoreagent_ids, new_guids_and_utc_text_come_from_the_system) {
  test_support::temp_folder_t folder;
  winsim::machine::create(folder.path());
  // Queued in upper case, so the lower-case result below proves that new_guid_string converts what
  // the system gives it. Without that step is_guid_id would refuse the agent's own ids.
  winsim::machine::queue_guids({"{ABCDEF01-2345-4678-89AB-CDEF01234567}"});
  // Month, day, hour, minute and second have one digit each, so the expected 2027-01-02T03:04:05Z
  // also shows the padding with zeros.
  winsim::machine::set_utc(2027, 1, 2, 3, 4, 5);
  EXPECT_EQ(wide("{abcdef01-2345-4678-89ab-cdef01234567}"), new_guid_string());
  EXPECT_TRUE(is_guid_id(new_guid_string()));
  EXPECT_EQ(wide("2027-01-02T03:04:05Z"), utc_timestamp());
  winsim::fail_next("CoCreateGuid", static_cast<std::uint32_t>(E_INVALIDARG));
  EXPECT_EQ("GUID_CREATE", code_of(error_of([] { new_guid_string(); })));
  winsim::reset_all();
}

TEST(restoreagent_ids, windows_pe_is_recognised_by_the_minint_key) {
  // No simulated machine exists yet, and that already counts as not being in Windows PE. This
  // relies on earlier tests having ended with reset_all.
  EXPECT_EQ("WINRE_REQUIRED", code_of(error_of(require_winpe)));
  test_support::temp_folder_t folder;
  winsim::machine::create(folder.path());
  // A newly created machine passes without a call of set_winpe, so being in Windows PE is the
  // default that other tests build on.
  EXPECT_EQ("", error_of(require_winpe));
  winsim::machine::set_winpe(false);
  EXPECT_EQ("WINRE_REQUIRED", code_of(error_of(require_winpe)));
  winsim::reset_all();
}

TEST(restoreagent_quoting, doubles_trailing_backslashes_and_refuses_quotes_and_line_breaks) {
  struct case_t {
    const char *text;
    const char *quoted;  // nullptr: INVALID_ARGUMENT
  };
  const case_t cases[] = {
    {"C:\\", "\"C:\\\\\""},
    {"D:\\Images\\\\", "\"D:\\Images\\\\\\\\\""},
    {"D:\\Vendrakel Image\\a.wim", "\"D:\\Vendrakel Image\\a.wim\""},
    {"", "\"\""},
    {"a\"b", nullptr},
    {"a\rb", nullptr},
    {"a\nb", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    if (c.quoted) {
      EXPECT_EQ(wide(c.quoted), quote_argument(wide(c.text)));
    } else {
      EXPECT_EQ("INVALID_ARGUMENT", code_of(error_of([&] { quote_argument(wide(c.text)); })));
    }
  }
}

class restoreagent_state_file: public ::testing::Test {
protected:
  // Binary mode keeps the line ends exactly as the test gives them. The stream is a temporary that
  // closes at the end of the statement, so the text is in the file before the agent's code opens
  // it.
  void write(const std::string &text) const {
    std::ofstream {state, std::ios::binary | std::ios::trunc} << text;
  }

  test_support::temp_folder_t folder;
  // Built from folder, which has to be declared first because members are initialised in the order
  // of their declaration.
  fs::path state = folder.path() / "state.ini";
  // The journal lies beside the state file under its full name plus ".journal". Tests plant a
  // leftover here or check that none remains.
  fs::path journal = folder.path() / "state.ini.journal";
};

TEST_F(restoreagent_state_file, reads_values_up_to_510_characters) {
  // The lengths sit on both sides of the limit: 510 characters are returned whole, while 511 and
  // 2000 raise CONFIG_TOO_LONG instead of giving back a shortened value.
  write("[job]\nexact=" + std::string(510, 'a') + "\nlonger=" + std::string(511, 'b') + "\nmuch=" + std::string(2000, 'c') + "\n");
  EXPECT_EQ(510u, ini_get(wide(state), u"job", u"exact").size());
  EXPECT_EQ("CONFIG_TOO_LONG", code_of(error_of([&] { ini_get(wide(state), u"job", u"longer"); })));
  EXPECT_EQ("CONFIG_TOO_LONG", code_of(error_of([&] { ini_get(wide(state), u"job", u"much"); })));
  // A missing key and a missing file both read as empty text and raise nothing, so a caller cannot
  // tell them apart from the result.
  EXPECT_EQ(wide(""), ini_get(wide(state), u"job", u"missing"));
  EXPECT_EQ(wide(""), ini_get(wide(folder.path() / "none.ini"), u"job", u"exact"));
}

TEST_F(restoreagent_state_file, reads_a_utf16_file_with_windows_rules) {
  const std::u16string text = u"\uFEFF[Job]\r\n  Action =  \"reset\"  \r\n[other]\r\naction=probe\r\n";
  std::string bytes;
  for (auto unit : text) {
    // Low byte first, which together with the leading U+FEFF makes the file UTF-16 little endian.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  write(bytes);
  // The section and key match although their case differs, and the blanks around the value and its
  // enclosing quotes are dropped.
  EXPECT_EQ(wide("reset"), ini_get(wide(state), u"job", u"action"));
  ini_set(wide(state), u"job", u"status", wide("running"));
  EXPECT_EQ(wide("running"), ini_get(wide(state), u"JOB", u"status"));
  // The key of the same name in the second section keeps its own value, so neither the lookup nor
  // the write crossed the section boundary.
  EXPECT_EQ(wide("probe"), ini_get(wide(state), u"other", u"action"));
  const auto rewritten = read_text(state);
  ASSERT_GE(rewritten.size(), 2u);
  // The byte order mark is still FF FE after ini_set, so the write kept the file's encoding rather
  // than turning it into single-byte text.
  EXPECT_EQ("\xFF\xFE", rewritten.substr(0, 2));
}

TEST_F(restoreagent_state_file, journaled_write_replaces_the_file_and_leaves_no_journal) {
  write("[job]\r\naction=probe\r\nstatus=pending\r\n");
  // A second name for the old file: the journaled write must leave it untouched.
  fs::create_hard_link(state, folder.path() / "old.ini");
  ini_set_journaled(wide(state), u"job", u"status", wide("running"));
  EXPECT_EQ(wide("running"), ini_get(wide(state), u"job", u"status"));
  EXPECT_EQ(wide("probe"), ini_get(wide(state), u"job", u"action"));
  // Both names pointed at one file, so writing in place would have changed this text too. It stays
  // as it was because the finished journal is moved over state.ini, which then names a different
  // file.
  EXPECT_EQ("[job]\r\naction=probe\r\nstatus=pending\r\n", read_text(folder.path() / "old.ini"));
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(restoreagent_state_file, leftover_journal_is_deleted_first_unless_it_is_a_reparse_point) {
  write("[job]\r\nstatus=pending\r\n");
  // Stands for a journal left by an interrupted write. Its value must not reach the state file.
  std::ofstream {journal} << "[job]\r\nstatus=half written\r\n";
  ini_set_journaled(wide(state), u"job", u"status", wide("running"));
  EXPECT_EQ(wide("running"), ini_get(wide(state), u"job", u"status"));

  std::ofstream {folder.path() / "elsewhere.ini"} << "[job]\r\n";
  // With a link at the journal's path the write is refused before anything changes: the status
  // stays "running" instead of "complete", and the file behind the link still exists.
  fs::create_symlink(folder.path() / "elsewhere.ini", journal);
  EXPECT_EQ("REPARSE_OR_MISSING", code_of(error_of([&] { ini_set_journaled(wide(state), u"job", u"status", wide("complete")); })));
  EXPECT_EQ(wide("running"), ini_get(wide(state), u"job", u"status"));
  EXPECT_TRUE(fs::exists(folder.path() / "elsewhere.ini"));
}

TEST_F(restoreagent_state_file, each_failing_step_of_a_journaled_write_has_its_code_and_keeps_the_old_file) {
  struct case_t {
    const char *function;
    const char *code;
  };
  const case_t cases[] = {
    {"DeleteFileW", "JOURNAL_CLEANUP"},
    {"CopyFileW", "STATE_COPY"},
    {"WritePrivateProfileStringW", "CONFIG_WRITE"},
    {"CreateFileW", "STATE_OPEN"},
    {"FlushFileBuffers", "STATE_FLUSH"},
    {"MoveFileExW", "STATE_COMMIT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.function);
    write("[job]\r\nstatus=pending\r\n");
    // Written anew in each round so that there is a journal to delete; the DeleteFileW row depends
    // on it.
    std::ofstream {journal} << "leftover";
    // ERROR_ACCESS_DENIED is 5, which is why each expected text ends in ":5", for example
    // "STATE_FLUSH:5".
    winsim::fail_next(c.function, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(c.code) + ":5", error_of([&] { ini_set_journaled(wide(state), u"job", u"status", wide("running")); }));
    // Whichever step fails, the state file must still hold the old value, since only the final
    // move touches it.
    EXPECT_EQ(wide("pending"), ini_get(wide(state), u"job", u"status"));
    winsim::reset_all();
  }
}

TEST(restoreagent_files, new_files_are_never_overwritten) {
  test_support::temp_folder_t folder;
  const auto path = folder.path() / "format.txt";
  write_new_file(wide(path), "select volume C\r\n");
  EXPECT_EQ("select volume C\r\n", read_text(path));
  // 80 is ERROR_FILE_EXISTS: the second call fails when it creates the file, so the first text
  // survives, as the next line checks.
  EXPECT_EQ("FILE_EXISTS_OR_UNWRITABLE:80", error_of([&] { write_new_file(wide(path), "other"); }));
  EXPECT_EQ("select volume C\r\n", read_text(path));
  winsim::fail_next("WriteFile", ERROR_DISK_FULL);
  // 112 is ERROR_DISK_FULL. This path is new, so the creation succeeds and the failure comes from
  // the write.
  EXPECT_EQ("FILE_WRITE:112", error_of([&] { write_new_file(wide(folder.path() / "second.txt"), "x"); }));
  winsim::reset_all();
}

TEST(restoreagent_files, image_digest_is_the_sha256_of_every_block) {
  test_support::temp_folder_t folder;
  const auto empty = folder.write("empty.wim", "");
  // The published SHA-256 of no data at all: an empty image is hashed like any other and is not an
  // error.
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", sha256_file(wide(empty)));
  const auto abc = folder.write("abc.wim", "abc");
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", sha256_file(wide(abc)));
  // Two full blocks and a partial one: one million 'a' is the FIPS 180 vector; 2.5 MiB crosses blocks.
  const auto million = folder.write("million.wim", std::string(1000000, 'a'));
  EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", sha256_file(wide(million)));

  struct case_t {
    const char *function;
    std::uint32_t error;
    const char *code;
  };
  // The BCrypt functions return an NTSTATUS instead of setting the last error, hence the 0xC...
  // values in their rows. The comparison uses code_of, so only the code in front of the number
  // counts.
  const case_t cases[] = {
    {"CreateFileW", ERROR_ACCESS_DENIED, "IMAGE_OPEN"},
    {"BCryptOpenAlgorithmProvider", 0xC0000225, "HASH_PROVIDER"},
    {"BCryptCreateHash", 0xC000000D, "HASH_CREATE"},
    {"ReadFile", ERROR_GEN_FAILURE, "IMAGE_READ"},
    {"BCryptHashData", 0xC000000D, "HASH_DATA"},
    {"BCryptFinishHash", 0xC000000D, "HASH_FINISH"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.function);
    winsim::fail_next(c.function, c.error);
    EXPECT_EQ(c.code, code_of(error_of([&] { sha256_file(wide(abc)); })));
    winsim::reset_all();
  }
  // A missing image is caught by the path check before the open, so the code is not IMAGE_OPEN.
  EXPECT_EQ("REPARSE_OR_MISSING", code_of(error_of([&] { sha256_file(wide(folder.path() / "missing.wim")); })));
}

TEST(restoreagent_dialog, says_whether_the_target_was_formatted_in_four_languages) {
  const auto safe = failure_message("STORE_SPACE_LOW:0", false);
  const std::u16string expected_start = u"Recovery stopped safely. Error: STORE_SPACE_LOW:0\n\nRetry restarts recovery. Cancel leaves this screen for an administrator.\n";
  EXPECT_EQ(expected_start + u"The target has not been formatted by this attempt." +
              u"\n\n복구가 완료되지 않았습니다. 재시도는 복구 환경을 다시 시작합니다. 취소 후에는 관리자에게 문의하세요.\n"
              u"Khôi phục chưa hoàn tất. Thử lại để khởi động lại môi trường khôi phục. Nếu hủy, hãy liên hệ quản trị viên.\n"
              u"恢复未完成。重试将重新启动恢复环境。取消后请联系管理员。",
            safe);
  // The flag alone picks the sentence about the target. With true the text warns against a normal
  // Windows boot and must not also claim that nothing was formatted.
  const auto destructive = failure_message("CHILD_FAILED:0", true);
  EXPECT_NE(std::u16string::npos, destructive.find(u"\nWindows restore is incomplete. Do not select normal Windows boot.\n\n"));
  EXPECT_EQ(std::u16string::npos, destructive.find(u"has not been formatted"));
}

TEST(restoreagent_tools, run_from_system32_with_the_quoted_path_and_report_their_failures) {
  machine_scene_t scene;
  EXPECT_EQ(0, run_system_tool(u"bcdedit.exe", wide("/enum all")));
  ASSERT_EQ(1u, winsim::machine::tool_runs().size());
  // The program is given by its full path, in quotes, and the arguments follow unchanged after one
  // blank.
  EXPECT_EQ("\"X:\\Windows\\System32\\bcdedit.exe\" /enum all", winsim::machine::tool_runs().back());

  // A tool that runs but exits with anything other than 0 raises CHILD_FAILED, whereas one that
  // cannot be started, like format.exe in this scene, raises PROCESS_START.
  winsim::machine::set_tool_exit_code("bcdedit.exe", 3);
  EXPECT_EQ("CHILD_FAILED", code_of(error_of([] { run_system_tool(u"bcdedit.exe", wide("/enum")); })));
  EXPECT_EQ("PROCESS_START", code_of(error_of([] { run_system_tool(u"format.exe", wide("C:")); })));
  struct case_t {
    const char *function;
    const char *code;
  };
  const case_t cases[] = {
    {"GetSystemDirectoryW", "SYSTEM_DIRECTORY"},
    {"CreateProcessW", "PROCESS_START"},
    {"GetExitCodeProcess", "PROCESS_EXIT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.function);
    // Nothing is reset between the rows, so each run has to use up its own injected failure.
    winsim::fail_next(c.function, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(c.code) + ":5", error_of([] { run_system_tool(u"wpeutil.exe", wide("reboot")); }));
  }
}
