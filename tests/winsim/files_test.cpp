/**
 * @file tests/winsim/files_test.cpp
 * @brief The substitute's file family on real files in a temporary folder:
 *        creation with a descriptor's access, writes, moves, deletion, the
 *        errors Linux gives as Windows names them, and injected failures.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sddl.h>
#include <sys/stat.h>
#include <windows.h>
#include <winsim/core.h>

#include "tests/support/temp_folder.h"

namespace {
  namespace fs = std::filesystem;
  using test_support::read_text;
  using wide_string_t = std::basic_string<WCHAR>;

  // Drives the Win32 file calls against real files and checks two things: the result together with
  // GetLastError, and what is left on disk as seen through std::filesystem and read_text. The
  // fixture gives each test its own temporary folder and turns short names into UTF-16 paths for
  // the calls and narrow paths for the checks. Error codes are read right after the call under
  // test, before another call can replace them. Several tests walk a table whose rows share the
  // folder, so an earlier row can prepare the files a later one expects.
  constexpr auto owner_read_write = fs::perms::owner_read | fs::perms::owner_write;

  class winsim_files: public testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, so the substitute is reset while the
    // temporary folder still exists.
    void TearDown() override {
      winsim::reset_all();
    }

    /// The UTF-16 path of a name in the folder.
    wide_string_t wide(const std::string &name) const {
      return (folder.path() / name).u16string();
    }

    std::string path(const std::string &name) const {
      return (folder.path() / name).string();
    }

    // Opens for writing with no sharing and no extra flags; tests that need other flags call
    // CreateFileW directly. On success the caller owns the handle and must close it, or the
    // open-handle count stays raised.
    HANDLE create(const std::string &name, DWORD disposition, LPSECURITY_ATTRIBUTES attributes = nullptr) const {
      return CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    test_support::temp_folder_t folder;
  };

  /// A descriptor of the substitute, released with LocalFree.
  struct owner_only_descriptor_t {
    // The text is a protected DACL (no inherited entries) with one entry that allows full access
    // to the owner. The result is not checked here: descriptor starts as nullptr, so a test can
    // assert on it to notice a failed conversion.
    owner_only_descriptor_t() {
      ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, &size);
    }

    ~owner_only_descriptor_t() {
      LocalFree(descriptor);
    }

    // A copy would hold the same pointer, and the two destructors would release it twice.
    owner_only_descriptor_t(const owner_only_descriptor_t &) = delete;
    owner_only_descriptor_t &operator=(const owner_only_descriptor_t &) = delete;

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
  };

  TEST_F(winsim_files, create_write_flush_and_close_a_file) {
    HANDLE file = create("a.txt", CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Starts at a value none of the writes can report, so the check for 7 proves that WriteFile
    // stored the count.
    DWORD written = 99;
    ASSERT_TRUE(WriteFile(file, "hello, ", 7, &written, nullptr));
    EXPECT_EQ(written, 7u);
    ASSERT_TRUE(WriteFile(file, "world", 5, &written, nullptr));
    // An empty write with a null buffer counts as success. It must also overwrite the 5 left by
    // the previous write with 0.
    ASSERT_TRUE(WriteFile(file, nullptr, 0, &written, nullptr));
    EXPECT_EQ(written, 0u);
    ASSERT_TRUE(FlushFileBuffers(file));
    EXPECT_EQ(winsim::core::open_handle_count(), 1u);
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_EQ(winsim::core::open_handle_count(), 0u);
    // Read after the close. The 7 and 5 bytes follow each other, so the second write continued
    // where the first ended.
    EXPECT_EQ(read_text(path("a.txt")), "hello, world");

    // The variable keeps its old value after CloseHandle, so this checks that a stale handle is
    // recognized rather than written through.
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr)) << "a closed handle";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FlushFileBuffers(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }

  TEST_F(winsim_files, dispositions_open_or_refuse_as_windows_does) {
    test_support::write_text(path("old.txt"), "old content");
    struct case_t {
      const char *name;
      DWORD disposition;
      bool opened;
      DWORD error;
      const char *content_after;
    };

    // The order of the rows matters. CREATE_ALWAYS empties old.txt, which the later OPEN_ALWAYS
    // row relies on, and new.txt is looked for before the next row creates it. A missing folder
    // and a file used as a folder both give ERROR_PATH_NOT_FOUND, while a missing last name gives
    // ERROR_FILE_NOT_FOUND.
    const case_t cases[] = {
      {"old.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, "old content"},
      {"old.txt", OPEN_EXISTING, true, ERROR_SUCCESS, "old content"},
      {"old.txt", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"new.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"new.txt", CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {"no-folder/new.txt", CREATE_NEW, false, ERROR_PATH_NOT_FOUND, nullptr},
      {"old.txt/new.txt", CREATE_NEW, false, ERROR_PATH_NOT_FOUND, nullptr},
      {"old.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},  // emptied by CREATE_ALWAYS above, and kept
      {"fresh.txt", OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"old.txt", 5 /* TRUNCATE_EXISTING */, false, ERROR_INVALID_PARAMETER, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " disposition " + std::to_string(c.disposition));
      HANDLE file = create(c.name, c.disposition);
      EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opened);
      // Checked after successful opens too: CREATE_ALWAYS and OPEN_ALWAYS return a valid handle
      // and still report ERROR_ALREADY_EXISTS when the file was there before.
      EXPECT_EQ(GetLastError(), c.error);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
      }
      // A null content_after skips the read, because refused rows such as no-folder/new.txt leave
      // no file to read.
      if (c.content_after) {
        EXPECT_EQ(read_text(path(c.name)), c.content_after);
      }
    }
  }

  TEST_F(winsim_files, open_reparse_point_does_not_follow_a_link) {
    test_support::write_text(path("target.txt"), "target");
    fs::create_symlink(path("target.txt"), path("link.txt"));
    struct case_t {
      const char *name;
      DWORD disposition;
      DWORD flags;
      DWORD error;
    };
    // With the flag, the link itself is what gets opened, and that is refused instead of reaching
    // the target. CREATE_NEW reports the existing name first, so its error is ERROR_FILE_EXISTS
    // and not the link error.
    const case_t cases[] = {
      {"followed without the flag", OPEN_EXISTING, 0, ERROR_SUCCESS},
      {"not followed with the flag", OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, ERROR_CANT_RESOLVE_FILENAME},
      {"not followed when replacing", CREATE_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, ERROR_CANT_RESOLVE_FILENAME},
      {"an existing file to CREATE_NEW", CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, ERROR_FILE_EXISTS},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      HANDLE file = CreateFileW(wide("link.txt").c_str(), GENERIC_WRITE, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL | c.flags, nullptr);
      // No row here expects a successful open with ERROR_ALREADY_EXISTS, so the error alone tells
      // whether a handle is due.
      EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS);
      EXPECT_EQ(GetLastError(), c.error);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
      }
      // Had the CREATE_ALWAYS row followed the link, the target would now be empty.
      EXPECT_EQ(read_text(path("target.txt")), "target");
    }
  }

  TEST_F(winsim_files, a_descriptor_gives_a_new_file_exactly_its_access) {
    owner_only_descriptor_t owner_only;
    ASSERT_NE(owner_only.descriptor, nullptr);
    SECURITY_ATTRIBUTES attributes {sizeof(attributes), owner_only.descriptor, FALSE};

    // The umask would hide bits from the expected modes: under 022, a file created with 0666 shows
    // up as 0644. It belongs to the whole process, so it is put back before the first ASSERT,
    // which could leave the test early.
    const auto old_umask = ::umask(0);
    HANDLE file = create("key.pem", CREATE_NEW, &attributes);
    HANDLE defaulted = create("plain.txt", CREATE_NEW);
    ::umask(old_umask);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(defaulted, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    CloseHandle(defaulted);
    EXPECT_EQ(fs::status(path("key.pem")).permissions(), owner_read_write);
    EXPECT_EQ(fs::status(path("plain.txt")).permissions(), static_cast<fs::perms>(0666)) << "no descriptor: the folder's default";

    // The descriptor of an existing file carries its access to a new one.
    fs::permissions(path("plain.txt"), owner_read_write | fs::perms::group_read);
    DWORD needed = 0;
    // The usual two-step query: a null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER but
    // stores the required size in needed, which then sizes the vector for the second call.
    EXPECT_FALSE(GetFileSecurityW(wide("plain.txt").c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(needed, 0u);
    std::vector<BYTE> descriptor(needed);
    ASSERT_TRUE(GetFileSecurityW(wide("plain.txt").c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed));
    // attributes now points into the vector's storage, so the vector must stay alive and unresized
    // until the pointer is replaced below.
    attributes.lpSecurityDescriptor = descriptor.data();
    file = create("copy.txt", CREATE_NEW, &attributes);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(fs::status(path("copy.txt")).permissions(), owner_read_write | fs::perms::group_read);

    // Nor does CREATE_ALWAYS change the access of a file that exists.
    file = create("copy.txt", CREATE_ALWAYS, &attributes);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    // The owner-only descriptor differs from the file's present mode: if CREATE_ALWAYS applied it,
    // copy.txt would drop from 0640 to 0600 and the last check would fail.
    attributes.lpSecurityDescriptor = owner_only.descriptor;
    file = create("copy.txt", CREATE_ALWAYS, &attributes);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(fs::status(path("copy.txt")).permissions(), owner_read_write | fs::perms::group_read);
  }

  TEST_F(winsim_files, descriptors_the_substitute_did_not_make_are_refused) {
    // Plain memory that did not come from the conversion function or GetFileSecurityW. The refusal
    // has to come before the file is created, hence the check that x does not exist.
    ULONG unknown_bytes[4] = {1, 2, 3, 4};
    SECURITY_ATTRIBUTES attributes {sizeof(attributes), unknown_bytes, FALSE};
    EXPECT_EQ(create("x", CREATE_NEW, &attributes), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    EXPECT_FALSE(fs::exists(path("x")));

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    struct case_t {
      const char16_t *text;
      DWORD revision;
    };

    // The last row uses the text accepted elsewhere in these tests with revision 2, so the
    // revision alone causes that refusal. The first row differs from the accepted text just in its
    // trustee, everyone instead of the owner.
    const case_t refused[] = {
      {u"D:P(A;;FA;;;WD)", SDDL_REVISION_1},
      {u"", SDDL_REVISION_1},
      {u"D:P(A;;FA;;;OW)", 2},
    };
    for (const auto &c : refused) {
      EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, c.revision, &descriptor, nullptr));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }

    DWORD needed = 0;
    // A missing file is reported as such even though the buffer is also too small, so callers can
    // tell it from the normal size query.
    EXPECT_FALSE(GetFileSecurityW(wide("missing").c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }

  TEST_F(winsim_files, move_replaces_only_when_asked) {
    test_support::write_text(path("source"), "source");
    test_support::write_text(path("target"), "target");

    EXPECT_FALSE(MoveFileExW(wide("source").c_str(), wide("target").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(read_text(path("target")), "target");

    ASSERT_TRUE(MoveFileExW(wide("source").c_str(), wide("target").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(read_text(path("target")), "source");
    EXPECT_FALSE(fs::exists(path("source")));

    // Without the replace flag a move still works when the target name is free.
    ASSERT_TRUE(MoveFileExW(wide("target").c_str(), wide("fresh").c_str(), 0));
    EXPECT_EQ(read_text(path("fresh")), "source");

    struct case_t {
      const char *source;
      const char *target;
      DWORD flags;
      DWORD error;
    };

    fs::create_directory(path("folder"));
    // The replace flag does not help against a folder as target, which gives ERROR_ACCESS_DENIED.
    // The last row passes a flag the substitute does not support and must be refused, not ignored.
    const case_t refused[] = {
      {"missing", "fresh", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND},
      {"fresh", "no-folder/fresh", MOVEFILE_REPLACE_EXISTING, ERROR_PATH_NOT_FOUND},
      {"fresh", "folder", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"fresh", "other", 0x4 /* MOVEFILE_DELAY_UNTIL_REBOOT */, ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : refused) {
      SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
      EXPECT_FALSE(MoveFileExW(wide(c.source).c_str(), wide(c.target).c_str(), c.flags));
      EXPECT_EQ(GetLastError(), c.error);
    }
    // fresh was the source or the target in these rows, so intact content shows that no refused
    // move touched it.
    EXPECT_EQ(read_text(path("fresh")), "source");
  }

  TEST_F(winsim_files, delete_removes_files_but_not_folders) {
    test_support::write_text(path("doomed"), "x");
    ASSERT_TRUE(DeleteFileW(wide("doomed").c_str()));
    EXPECT_FALSE(fs::exists(path("doomed")));

    EXPECT_FALSE(DeleteFileW(wide("doomed").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(wide("no-folder/doomed").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    fs::create_directory(path("folder"));
    // Unlinking a folder fails on Linux with an error of its own; callers must see the code
    // Windows gives, and the folder must survive.
    EXPECT_FALSE(DeleteFileW(wide("folder").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::is_directory(path("folder")));
  }

  TEST_F(winsim_files, each_function_fails_on_request_and_then_works_again) {
    owner_only_descriptor_t owner_only;
    test_support::write_text(path("existing"), "existing");
    HANDLE open_file = create("open", CREATE_NEW);
    ASSERT_NE(open_file, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Has to hold the whole descriptor of existing, or the second GetFileSecurityW call, which
    // must succeed, would end in ERROR_INSUFFICIENT_BUFFER.
    BYTE descriptor_bytes[64];

    struct case_t {
      const char *function;
      std::function<bool()> call;
    };

    // Each call runs twice, first failing and then succeeding, so it must be repeatable. The rows
    // also build on each other: the first leaves created for the DeleteFileW row, and the move
    // onto itself keeps existing in place for GetFileSecurityW.
    const case_t cases[] = {
      {"CreateFileW", [&] {
         HANDLE file = create("created", CREATE_ALWAYS);
         return file != INVALID_HANDLE_VALUE && CloseHandle(file);
       }},
      {"WriteFile", [&] {
         return WriteFile(open_file, "x", 1, &ignored, nullptr) != FALSE;
       }},
      {"FlushFileBuffers", [&] {
         return FlushFileBuffers(open_file) != FALSE;
       }},
      {"MoveFileExW", [&] {
         return MoveFileExW(wide("existing").c_str(), wide("existing").c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
       }},
      {"DeleteFileW", [&] {
         return DeleteFileW(wide("created").c_str()) != FALSE;
       }},
      {"GetFileSecurityW", [&] {
         return GetFileSecurityW(wide("existing").c_str(), DACL_SECURITY_INFORMATION, descriptor_bytes, sizeof(descriptor_bytes), &ignored) != FALSE;
       }},
      {"ConvertStringSecurityDescriptorToSecurityDescriptorW", [&] {
         const bool converted = ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr);
         LocalFree(descriptor);
         return converted;
       }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      // Arms one failure for the named function. The first call consumes it, and the second shows
      // that nothing stays armed.
      winsim::fail_next(c.function, ERROR_ACCESS_DENIED);
      EXPECT_FALSE(c.call());
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_TRUE(c.call());
    }
    CloseHandle(open_file);
    EXPECT_FALSE(fs::exists(path("created")));
    // A single x proves that the injected WriteFile failure wrote nothing, since the row called it
    // twice.
    EXPECT_EQ(read_text(path("open")), "x");
  }
}  // namespace
