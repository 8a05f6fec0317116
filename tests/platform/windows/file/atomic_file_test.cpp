/**
 * @file tests/platform/windows/file/atomic_file_test.cpp
 * @brief Atomic file replacement on real files in a temporary folder, with
 *        the failures of each step injected through the substitute.
 */
#include "src/platform/file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>
#include <winsim/core.h>

#include "tests/support/temp_folder.h"

namespace {
  namespace fs = std::filesystem;
  using test_support::read_text;

  constexpr auto group_and_others = fs::perms::group_all | fs::perms::others_all;

  // Each test gets a fresh instance, and so a folder of its own. Failures are armed by Windows
  // function name in the substitute, which the whole process shares, while the folder is inspected
  // through std::filesystem.
  class atomic_file_test: public testing::Test {
  protected:
    // Runs before the members are destroyed, so injected failures a test did not use up, such as
    // the rest of the 1000 clashes below, are gone before the next test.
    void TearDown() override {
      winsim::reset_all();
    }

    std::string target(const std::string &name = "state.json") const {
      return (folder.path() / name).string();
    }

    /// Names in the folder, so a leftover temporary file shows in a failure.
    std::string folder_listing() const {
      // Each name is followed by a space, so one file gives "state.json " and an empty folder "".
      // Directory order is unspecified, so comparing the whole string only works with at most one
      // entry.
      std::string names;
      for (const auto &entry : fs::directory_iterator(folder.path())) {
        names += entry.path().filename().string() + ' ';
      }
      return names;
    }

    test_support::temp_folder_t folder;
  };

  TEST_F(atomic_file_test, replaces_the_content_and_leaves_only_the_target) {
    // The first text is the longer one: if the old bytes were overwritten in place without
    // truncation, its tail would show after the second write.
    ASSERT_TRUE(platf::write_file_atomically(target(), "first version, longer than the second"));
    EXPECT_EQ(read_text(target()), "first version, longer than the second");

    // The explicit length of 9 (six letters, NUL, CR, LF) keeps the bytes after the NUL, which the
    // plain literal constructor would drop. The CR LF pair would expose any newline translation.
    const std::string binary("second\0\r\n", 9);
    ASSERT_TRUE(platf::write_file_atomically(target(), binary));
    EXPECT_EQ(read_text(target()), binary);

    ASSERT_TRUE(platf::write_file_atomically(target(), ""));
    EXPECT_EQ(fs::file_size(target()), 0u);
    EXPECT_EQ(folder_listing(), "state.json ");
  }

  TEST_F(atomic_file_test, streams_chunks_and_shows_nothing_until_commit) {
    test_support::write_text(target(), "old");
    platf::atomic_file_t file {target()};
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(file.write("chunk one, "));
    ASSERT_TRUE(file.write(""));
    ASSERT_TRUE(file.write("chunk two"));
    // Three successful writes, one of them empty, must not be visible under the target name yet.
    EXPECT_EQ(read_text(target()), "old");

    ASSERT_TRUE(file.commit());
    EXPECT_FALSE(file.is_open());
    // A write after commit is refused, yet the error code checked below stays 0: the refusal is
    // not recorded as a Windows error.
    EXPECT_FALSE(file.write("after commit"));
    EXPECT_EQ(read_text(target()), "chunk one, chunk two");
    EXPECT_EQ(file.error_code(), 0u);
    EXPECT_EQ(folder_listing(), "state.json ");
  }

  TEST_F(atomic_file_test, an_uncommitted_file_is_discarded) {
    test_support::write_text(target(), "old");
    {
      // The inner scope destroys the object without a commit, so closing the handle and removing
      // the temporary file are left to its destructor.
      platf::atomic_file_t file {target()};
      ASSERT_TRUE(file.write("abandoned"));
    }
    EXPECT_EQ(read_text(target()), "old");
    EXPECT_EQ(folder_listing(), "state.json ");
    EXPECT_EQ(winsim::core::open_handle_count(), 0u);
  }

  TEST_F(atomic_file_test, a_failed_step_keeps_the_old_file_and_no_temporary_file) {
    struct case_t {
      const char *function;
      DWORD error;
    };

    // One case for each step of a replacement, in the order they happen: create, write, flush,
    // rename.
    const case_t cases[] = {
      {"CreateFileW", ERROR_ACCESS_DENIED},
      {"WriteFile", ERROR_DISK_FULL},
      {"FlushFileBuffers", ERROR_GEN_FAILURE},
      {"MoveFileExW", ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      // Written anew each round, because the previous round ended with "again" in the target.
      test_support::write_text(target(), "old");
      winsim::fail_next(c.function, c.error);

      platf::atomic_file_t file {target()};
      // The && stops at the first failure. With CreateFileW failing, the constructor has already
      // failed and write() returns false, so commit() is not reached.
      const bool replaced = file.write("new") && file.commit();

      EXPECT_FALSE(replaced);
      EXPECT_EQ(file.error_code(), c.error);
      EXPECT_FALSE(file.is_open());
      EXPECT_EQ(read_text(target()), "old");
      // Checked while `file` is still in scope, so the temporary file must be removed by the
      // failing step itself and not by the destructor.
      EXPECT_EQ(folder_listing(), "state.json ");
      EXPECT_TRUE(platf::write_file_atomically(target(), "again")) << "the injected failure was used up";
    }
  }

  TEST_F(atomic_file_test, a_new_file_is_owner_only_whatever_the_umask) {
    // With a umask of 0 the system masks no bits, so the mode seen below is the one the code asked
    // for. The old value is restored before the assertions, since a failed ASSERT returns at once
    // and would leave the process with umask 0.
    const auto old_umask = ::umask(0);
    const bool written = platf::write_file_atomically(target("key.pem"), "secret");
    ::umask(old_umask);

    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(target("key.pem")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  TEST_F(atomic_file_test, a_rewrite_keeps_the_access_of_the_file_it_replaces) {
    // Modes 0640, 0644 and 0400. The read-only one comes last, as a further round would have to
    // start by writing to a read-only target.
    const fs::perms kept[] = {
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      fs::perms::owner_read,
    };
    for (auto permissions : kept) {
      SCOPED_TRACE(static_cast<int>(permissions));
      test_support::write_text(target(), "old");
      fs::permissions(target(), permissions);
      ASSERT_TRUE(platf::write_file_atomically(target(), "new"));
      EXPECT_EQ(read_text(target()), "new");
      EXPECT_EQ(fs::status(target()).permissions(), permissions);
    }
  }

  TEST_F(atomic_file_test, unreadable_access_of_the_old_file_falls_back_to_owner_only) {
    test_support::write_text(target(), "old");
    fs::permissions(target(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // The old mode is 0604. When it cannot be read, the write must still succeed, but the bit for
    // others must go: the result masked with 0077 is 0.
    winsim::fail_next("GetFileSecurityW", ERROR_ACCESS_DENIED);

    ASSERT_TRUE(platf::write_file_atomically(target(), "new"));
    EXPECT_EQ(fs::status(target()).permissions() & group_and_others, fs::perms::none) << "never wider than before";
  }

  TEST_F(atomic_file_test, no_owner_only_descriptor_means_no_file) {
    // Without a descriptor the constructor must give up before creating anything; a file with
    // default access would be the wrong fallback.
    winsim::fail_next("ConvertStringSecurityDescriptorToSecurityDescriptorW", ERROR_NOT_ENOUGH_MEMORY);
    platf::atomic_file_t file {target()};
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.error_code(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(folder_listing(), "");
  }

  TEST_F(atomic_file_test, a_taken_temporary_name_is_drawn_again_within_a_bound) {
    // Three creations in a row report that the name exists, and the write must outlast them.
    winsim::fail_next("CreateFileW", ERROR_FILE_EXISTS, 3);
    ASSERT_TRUE(platf::write_file_atomically(target(), "after three clashes"));
    EXPECT_EQ(read_text(target()), "after three clashes");

    // 1000 clashes exceed the retry bound, so the constructor stops and reports the last error
    // instead of looping on.
    winsim::fail_next("CreateFileW", ERROR_FILE_EXISTS, 1000);
    platf::atomic_file_t file {target()};
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.error_code(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(read_text(target()), "after three clashes");
  }

  TEST_F(atomic_file_test, paths_that_cannot_be_opened_report_why) {
    test_support::write_text(target("plain"), "a file where a folder should be");
    struct case_t {
      std::string path;
      DWORD error;
    };

    // A missing folder and a file used as a folder give the same error. The byte 0xFF never occurs
    // in valid UTF-8, so that path fails in conversion to UTF-16.
    const case_t cases[] = {
      {target("missing/state.json"), ERROR_PATH_NOT_FOUND},
      {target("plain/state.json"), ERROR_PATH_NOT_FOUND},
      {target("bad-\xff-utf8"), ERROR_NO_UNICODE_TRANSLATION},
      {"", ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      platf::atomic_file_t file {c.path};
      EXPECT_FALSE(file.is_open());
      EXPECT_EQ(file.error_code(), c.error);
      // An object that never opened refuses both calls and needs no check by the caller first.
      EXPECT_FALSE(file.write("x"));
      EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(folder_listing(), "plain ");
  }

  TEST_F(atomic_file_test, non_ascii_paths_are_kept) {
    // The name mixes ASCII with two-byte and three-byte UTF-8 sequences. It is read back under the
    // same bytes, so a name altered on the way to UTF-16 and back would not be found.
    const auto name = std::string {"\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.json"};
    ASSERT_TRUE(platf::write_file_atomically(target(name), "unicode"));
    EXPECT_EQ(read_text(folder.path() / name), "unicode");
  }
}  // namespace
