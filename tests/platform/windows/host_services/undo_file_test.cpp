/**
 * @file tests/platform/windows/host_services/undo_file_test.cpp
 * @brief The undo record's JSON form and the undo file on disk.
 */
#include "src/platform/windows/host_services/undo_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <winsim/core.h>
#include <winsim/security.h>

#include "src/platform/windows/file/wide_path.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  using nvprefs::undo_record_t;
  using nvprefs::undo_store_t;

  /** The local Users group and what the undo file grants it. */
  constexpr const char *users_sid = "S-1-5-32-545";
  constexpr std::uint32_t users_access = 0xC0010000;

  nvprefs::wide_path_t wide(const std::filesystem::path &path) {
    return platf::file_paths::to_wide(path.string());
  }

  // An empty undo_value still makes an entry, written as null, which differs from a record with no
  // entry at all.
  undo_record_t record_of(std::uint32_t our_value, std::optional<std::uint32_t> undo_value) {
    undo_record_t record;
    record.set_opengl_swapchain(our_value, undo_value);
    return record;
  }

  TEST(undo_record, writes_compact_json_with_sorted_keys) {
    struct case_t {
      const char *name;
      undo_record_t record;
      std::string text;
    };
    const case_t cases[] = {
      {"undo value 0", record_of(1, 0), R"({"opengl_swapchain":{"our_value":1,"undo_value":0}})"},
      {"undo value absent", record_of(1, std::nullopt), R"({"opengl_swapchain":{"our_value":1,"undo_value":null}})"},
      {"no entry", undo_record_t {}, R"({"opengl_swapchain":null})"},
    };
    // The lengths pin the compact form: null is three characters longer than 0, hence 54 against
    // 51, and a single added space would break them.
    const std::size_t sizes[] = {51, 54, 25};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      const auto text = undo_record_t::write(cases[i].record);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, cases[i].text);
      EXPECT_EQ(text->size(), sizes[i]);
      const auto back = undo_record_t::read(text->data(), text->size());
      ASSERT_TRUE(back);
      // Presence is compared before the values, so the entry is dereferenced only when both
      // records are known to have one or the failure has been reported.
      EXPECT_EQ(back->opengl_swapchain.has_value(), cases[i].record.opengl_swapchain.has_value());
      if (back->opengl_swapchain) {
        EXPECT_EQ(back->opengl_swapchain->our_value, cases[i].record.opengl_swapchain->our_value);
        EXPECT_EQ(back->opengl_swapchain->undo_value, cases[i].record.opengl_swapchain->undo_value);
      }
    }
  }

  // Unknown keys and outer spaces are accepted, but both known values must be there with the right
  // type. undo_value may be null yet not left out, and it must fit 32 unsigned bits: 4294967295
  // passes and 4294967296 is refused.
  TEST(undo_record, reads_only_records_the_host_can_have_written) {
    struct case_t {
      const char *text;
      bool accepted;
    };
    const case_t cases[] = {
      {R"({"opengl_swapchain":{"our_value":1,"undo_value":4294967295},"other":1})", true},
      {R"({"opengl_swapchain":{"our_value":1,"undo_value":null,"extra":"x"}})", true},
      {R"( {"opengl_swapchain":null} )", true},
      {"", false},
      {"[]", false},
      {R"({})", false},
      {R"({"opengl_swapchain":{"undo_value":0}})", false},
      {R"({"opengl_swapchain":{"our_value":1}})", false},
      {R"({"opengl_swapchain":{"our_value":"1","undo_value":0}})", false},
      {R"({"opengl_swapchain":{"our_value":1,"undo_value":-1}})", false},
      {R"({"opengl_swapchain":{"our_value":1,"undo_value":4294967296}})", false},
      {R"({"opengl_swapchain":{"our_value":1,"undo_value":0.5}})", false},
      {R"({"opengl_swapchain":{"our_value":true,"undo_value":0}})", false},
      {R"({"opengl_swapchain":7})", false},
      {R"({"opengl_swapchain":null} /* note */)", false},
      {R"({"opengl_swapchain":null} x)", false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      // A capture of its own for each case keeps a parse failure logged by an earlier case from
      // counting for this one.
      test_support::log_capture_t log;
      const std::string text {c.text};
      EXPECT_EQ(undo_record_t::read(text.data(), text.size()).has_value(), c.accepted);
      EXPECT_EQ(log.contains("nvprefs: failed to parse json data: "), !c.accepted);
    }
  }

  // Merging an empty record leaves the 5 in place. Merging an entry without an undo value then
  // clears it, so the old 5 is not kept to fill the gap in the newer entry.
  TEST(undo_record, merge_takes_the_newer_entry_whole) {
    auto record = record_of(1, 5);
    record.merge(undo_record_t {});
    EXPECT_EQ(record.opengl_swapchain->undo_value, 5u);
    record.merge(record_of(1, std::nullopt));
    EXPECT_FALSE(record.opengl_swapchain->undo_value);
  }

  // Each test keeps its store in a local variable, so the store is gone before TearDown resets the
  // substitute and before the folder member is destroyed.
  class undo_store_test: public ::testing::Test {
  protected:
    void TearDown() override {
      winsim::reset_all();
    }

    std::filesystem::path file() const {
      return folder.path() / "nvprefs_undo.json";
    }

    test_support::temp_folder_t folder;
  };

  TEST_F(undo_store_test, created_file_grants_users_and_shares_nothing) {
    // The store stays alive for the whole test, and the failures below depend on that, as it keeps
    // the file open.
    auto store = undo_store_t::create(wide(file()));
    ASSERT_TRUE(store);
    EXPECT_EQ(winsim::security::file_grant(file().string(), users_sid), users_access);
    EXPECT_FALSE(undo_store_t::create(wide(file())));

    // The flag starts false, so the test proves that open sets it: a file that exists but is in
    // use must not be taken for a missing one.
    bool other_failure = false;
    EXPECT_FALSE(undo_store_t::open(wide(file()), other_failure));
    EXPECT_TRUE(other_failure);
    // The error code is read right after the failed delete, before another call can change it. A
    // sharing violation shows that the open handle does not let others delete the file either.
    EXPECT_FALSE(DeleteFileW(wide(file()).c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }

  TEST_F(undo_store_test, rewrite_replaces_the_whole_file_and_keeps_the_grant) {
    auto store = undo_store_t::create(wide(file()));
    ASSERT_TRUE(store);
    // The longer text is written first, 54 bytes with null and then 51 with 0. Writing over the
    // old text without cutting it would leave three stale bytes at the end, which the exact
    // comparison would catch.
    ASSERT_TRUE(store->write_record(record_of(1, std::nullopt)));
    ASSERT_TRUE(store->write_record(record_of(1, 0)));
    EXPECT_EQ(test_support::read_text(file()), R"({"opengl_swapchain":{"our_value":1,"undo_value":0}})");
    // The replace puts a new file in the old one's place, so the grant has to be carried over and
    // is checked again.
    EXPECT_EQ(winsim::security::file_grant(file().string(), users_sid), users_access);
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

    // Still held alone after the replace.
    bool other_failure = false;
    EXPECT_FALSE(undo_store_t::open(wide(file()), other_failure));
    EXPECT_TRUE(other_failure);
  }

  // A rewrite goes through a temporary file that then replaces the real one. When the replace
  // fails, the old text must be unchanged, the store must still hold the file, and the temporary
  // file must be gone.
  TEST_F(undo_store_test, failed_replace_leaves_the_old_record_and_holds_it) {
    auto store = undo_store_t::create(wide(file()));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write_record(record_of(1, std::nullopt)));
    const auto before = test_support::read_text(file());

    test_support::log_capture_t log;
    // The failure is set up after the first write, so it hits the second one. The 5 given here is
    // the error code expected at the end of the log line.
    winsim::fail_next("ReplaceFileW", 5);
    EXPECT_FALSE(store->write_record(record_of(1, 7)));
    EXPECT_EQ(test_support::read_text(file()), before);
    EXPECT_TRUE(store->holds_file());
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
    EXPECT_TRUE(log.contains("nvprefs: Couldn't replace undo file: 5"));
  }

  // The host may run as the system account in a folder where users may
  // create files: what lies at the temporary path must not lead its write
  // elsewhere.
  TEST_F(undo_store_test, rewrite_refuses_a_link_at_the_temporary_path) {
    struct case_t {
      const char *name;
      bool link;
      bool target_exists;
      bool written;
    };
    const case_t cases[] = {
      {"stale temporary file of ours", false, true, true},
      {"link to another file", true, true, false},
      {"link to a missing file", true, false, false},
    };
    const std::string old_text = R"({"opengl_swapchain":{"our_value":1,"undo_value":null}})";
    const std::string victim_text = "a file the host must not write";
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets its own folder, so no link or leftover carries over to the next. The store
      // is declared later and is therefore destroyed first, before the folder is removed.
      test_support::temp_folder_t scene;
      const auto undo_file = scene.path() / "nvprefs_undo.json";
      const auto temporary = scene.path() / "nvprefs_undo.json.tmp";
      const auto victim = scene.path() / "victim.txt";
      auto store = undo_store_t::create(wide(undo_file));
      ASSERT_TRUE(store);
      // This write comes before anything is planted. It gives the refused cases a known old record
      // to compare with.
      ASSERT_TRUE(store->write_record(record_of(1, std::nullopt)));
      if (c.target_exists) {
        // Without a link, the text goes straight to the temporary path as a plain leftover, which
        // the rewrite may replace. With a link, it goes to the file that the link leads to.
        test_support::write_text(c.link ? victim : temporary, victim_text);
      }
      if (c.link) {
        std::filesystem::create_symlink(victim, temporary);
      }

      test_support::log_capture_t log;
      EXPECT_EQ(store->write_record(record_of(1, 0)), c.written);
      EXPECT_TRUE(store->holds_file());
      if (c.written) {
        EXPECT_EQ(test_support::read_text(undo_file), R"({"opengl_swapchain":{"our_value":1,"undo_value":0}})");
        // symlink_status looks at the path itself without following it. A plain exists would call
        // a link with a missing target absent, although the link is still there.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
        continue;
      }
      EXPECT_EQ(test_support::read_text(undo_file), old_text);
      // With a missing target, writing through the link would create victim.txt, so the file must
      // still be missing afterwards. With an existing one, its text is compared below.
      EXPECT_EQ(std::filesystem::exists(victim), c.target_exists);
      if (c.target_exists) {
        EXPECT_EQ(test_support::read_text(victim), victim_text);
      }
      EXPECT_TRUE(log.contains("nvprefs: Couldn't write undo file")) << log.text();
    }
  }

  TEST_F(undo_store_test, open_reads_and_removes_and_clears_a_leftover_temporary) {
    test_support::write_text(file(), R"({"opengl_swapchain":{"our_value":1,"undo_value":3}})");
    test_support::write_text(file().string() + ".tmp", "partial");
    // The flag starts true, so the test proves that a successful open sets it back to false.
    bool other_failure = true;
    auto store = undo_store_t::open(wide(file()), other_failure);
    ASSERT_TRUE(store);
    EXPECT_FALSE(other_failure);
    // Opening clears the partial temporary file and leaves the real one as it was: the value 3
    // read below comes from the undo file.
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
    auto record = store->read_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->opengl_swapchain->undo_value, 3u);
    // Removing deletes the file and gives up the hold on it, so a second call has nothing to
    // remove and returns false.
    EXPECT_TRUE(store->remove());
    EXPECT_FALSE(store->holds_file());
    EXPECT_FALSE(store->remove());
    EXPECT_FALSE(std::filesystem::exists(file()));
  }

  TEST_F(undo_store_test, open_tells_a_missing_file_from_other_failures) {
    bool other_failure = true;
    EXPECT_FALSE(undo_store_t::open(wide(file()), other_failure));
    EXPECT_FALSE(other_failure);
    // A missing folder counts as a missing file too, so the caller can treat both as nothing to
    // undo.
    EXPECT_FALSE(undo_store_t::open(wide(folder.path() / "missing" / "nvprefs_undo.json"), other_failure));
    EXPECT_FALSE(other_failure);

    // A link planted where the file belongs is refused.
    const auto elsewhere = folder.write("elsewhere.json", R"({"opengl_swapchain":null})");
    std::filesystem::create_symlink(elsewhere, file());
    EXPECT_FALSE(undo_store_t::open(wide(file()), other_failure));
    EXPECT_TRUE(other_failure);
  }

  TEST_F(undo_store_test, reads_at_most_1024_bytes) {
    struct case_t {
      std::size_t padding;
      bool read;
    };
    const std::string text = R"({"opengl_swapchain":null})";
    // The text is 25 bytes long, so 999 spaces make exactly 1024 bytes and 1000 make 1025.
    // Trailing spaces are valid around the JSON, which leaves the size as the one reason to
    // refuse.
    for (const auto &c : {case_t {1024 - text.size(), true}, case_t {1025 - text.size(), false}}) {
      test_support::write_text(file(), text + std::string(c.padding, ' '));
      bool other_failure = false;
      auto store = undo_store_t::open(wide(file()), other_failure);
      // The limit applies to reading, not to opening, so even the oversized file opens. The store
      // ends with each pass, which frees the file for the next write.
      ASSERT_TRUE(store);
      test_support::log_capture_t log;
      EXPECT_EQ(store->read_record().has_value(), c.read);
      EXPECT_EQ(log.contains("nvprefs: Undo file size is unexpectedly large, aborting"), !c.read);
    }
  }

  // An empty file opens normally and fails in read_record. Two lines are due, first the parser's
  // and then the file's, and comparing their positions in the captured text checks that order.
  TEST_F(undo_store_test, empty_file_logs_both_parse_lines) {
    test_support::write_text(file(), "");
    bool other_failure = false;
    auto store = undo_store_t::open(wide(file()), other_failure);
    ASSERT_TRUE(store);
    test_support::log_capture_t log;
    EXPECT_FALSE(store->read_record());
    const auto text = log.text();
    const auto json_line = text.find("nvprefs: failed to parse json data: ");
    const auto parse_line = text.find("nvprefs: Couldn't parse undo file");
    ASSERT_NE(json_line, std::string::npos);
    ASSERT_NE(parse_line, std::string::npos);
    EXPECT_LT(json_line, parse_line);
  }
}  // namespace
