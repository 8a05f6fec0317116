#include "src/core/file_util.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
  class FileUtilTest: public testing::Test {
  protected:
    void SetUp() override {
      folder = fs::temp_directory_path() / ("lumivane-file-util-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::remove_all(folder);
      fs::create_directories(folder);
    }

    void TearDown() override {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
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
  const std::string content("line one\n\0binary\r\n  trailing  ", 29);
  ASSERT_EQ(file_util::write_file(path("data").c_str(), content), 0);
  EXPECT_EQ(file_util::read_file(path("data").c_str()), content);

  ASSERT_EQ(file_util::write_file(path("data").c_str(), ""), 0);
  EXPECT_EQ(fs::file_size(path("data")), 0u);
}

TEST_F(FileUtilTest, WriteLeavesNoTemporaryFilesBehind) {
  ASSERT_EQ(file_util::write_file(path("a").c_str(), "1"), 0);
  ASSERT_EQ(file_util::write_file(path("a").c_str(), "22"), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(FileUtilTest, FailedWriteReportsFailureAndKeepsOldContent) {
  EXPECT_EQ(file_util::write_file(path("no/such/folder/file").c_str(), "x"), -1);

  ASSERT_EQ(file_util::write_file(path("kept").c_str(), "old"), 0);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root ignores folder permissions
    EXPECT_EQ(file_util::write_file(path("kept").c_str(), "new"), -1);
  }
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(file_util::read_file(path("kept").c_str()), "old");
}

TEST_F(FileUtilTest, RewriteKeepsPermissionsAndNewFilesAreOwnerOnly) {
  ASSERT_EQ(file_util::write_file(path("key.pem").c_str(), "secret"), 0);
  EXPECT_EQ(fs::status(path("key.pem")).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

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
