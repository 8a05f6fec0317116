/*
 * Exercises the file helpers against a real folder below the system's temporary directory:
 * reading, replacing a file's content, keeping permissions and creating folders. The fixture gives
 * a test its own folder, so a test can count directory entries to prove that nothing was left
 * behind. The parent path cases are plain string work and need no folder.
 */
#include "src/core/file_util.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
  class FileUtilTest: public testing::Test {
  protected:
    void SetUp() override {
      // Process id plus test name keeps test processes that run at the same time out of each
      // other's folders.
      folder = fs::temp_directory_path() / ("lumivane-file-util-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
      // A run that died before TearDown may have left files under a reused process id, and those
      // would upset the entry counts.
      fs::remove_all(folder);
      fs::create_directories(folder);
    }

    void TearDown() override {
      fs::remove_all(folder);
    }

    std::string path(const std::string &name) const {
      return (folder / name).string();
    }

    fs::path folder;
  };
}  // namespace

TEST_F(FileUtilTest, ReadMissingAndEmptyFilesGiveEmptyText) {
  EXPECT_EQ(file_util::read_file(path("missing").c_str()), "");
  std::ofstream(path("empty")).close();
  EXPECT_EQ(file_util::read_file(path("empty").c_str()), "");
  EXPECT_EQ(file_util::read_file(folder.c_str()), "");  // a folder cannot be read as a file
}

TEST_F(FileUtilTest, WriteThenReadKeepsEveryByte) {
  // The length is passed because the literal contains a NUL, where construction from a plain C
  // string would stop.
  const std::string content("line one\n\0binary\r\n  trailing  ", 29);
  ASSERT_EQ(file_util::write_file(path("data").c_str(), content), 0);
  EXPECT_EQ(file_util::read_file(path("data").c_str()), content);

  ASSERT_EQ(file_util::write_file(path("data").c_str(), ""), 0);
  // Checks the size on disk, since read_file also returns "" for a file that is missing.
  EXPECT_EQ(fs::file_size(path("data")), 0u);
}

TEST_F(FileUtilTest, WriteLeavesNoTemporaryFilesBehind) {
  ASSERT_EQ(file_util::write_file(path("a").c_str(), "1"), 0);
  ASSERT_EQ(file_util::write_file(path("a").c_str(), "22"), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(FileUtilTest, FailedWriteReportsFailureAndKeepsOldContent) {
  EXPECT_EQ(file_util::write_file(path("no/such/folder/file").c_str(), "x"), -1);

  // A file with the longest name a folder entry may have: no temporary name
  // beside it (its name plus a suffix) can be created, whatever the rights.
  const auto longest_name = std::string(NAME_MAX, 'k');
  std::ofstream(path(longest_name)) << "old";
  // Proves that the name itself is usable, so the -1 below comes from the write and not from an
  // invalid path.
  ASSERT_EQ(file_util::read_file(path(longest_name).c_str()), "old");
  EXPECT_EQ(file_util::write_file(path(longest_name).c_str(), "new"), -1);
  EXPECT_EQ(file_util::read_file(path(longest_name).c_str()), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file left behind";
}

TEST_F(FileUtilTest, RewriteKeepsPermissionsAndNewFilesAreOwnerOnly) {
  ASSERT_EQ(file_util::write_file(path("key.pem").c_str(), "secret"), 0);
  EXPECT_EQ(fs::status(path("key.pem")).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // Group read differs from the owner-only default, so a rewrite that merely created a fresh file
  // would be noticed.
  fs::permissions(path("key.pem"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(file_util::write_file(path("key.pem").c_str(), "rotated"), 0);
  EXPECT_EQ(fs::status(path("key.pem")).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileUtilTest, MakeDirectories) {
  EXPECT_TRUE(file_util::make_directories(path("x/y/z")));
  EXPECT_TRUE(fs::is_directory(path("x/y/z")));
  EXPECT_TRUE(file_util::make_directories(path("x/y/z")));  // already there

  std::ofstream(path("plain")).close();
  EXPECT_TRUE(file_util::make_directories(path("plain")));  // exists, even though not a folder
  EXPECT_THROW(file_util::make_directories(path("plain/sub")), fs::filesystem_error);
}

TEST(FileUtil, ParentDirectory) {
  struct parent_case {
    const char *path;
    const char *parent;
  };
  // Trailing slashes go first, then the last component with the slashes before it: "a/b///"
  // becomes "a/b", then "a". The root survives only as the parent of something, so "/etc" gives
  // "/" but "///" gives "".
  const parent_case cases[] = {
    {"data/credentials/cacert.pem", "data/credentials"},
    {"credentials/", ""},
    {"a/b///", "a"},
    {"notes.txt", ""},
    {"", ""},
    {"///", ""},
    {"/etc", "/"},
    {"a\\b\\c", "a\\b"},
    {"a\\b\\", "a\\b"},  // only '/' is trimmed: a trailing '\\' ends an empty last component
    {"a//b", "a"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(file_util::parent_directory(c.path), c.parent) << "path [" << c.path << ']';
  }
}
