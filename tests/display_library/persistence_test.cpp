/**
 * @file tests/display_library/persistence_test.cpp
 * @brief The state file: missing, empty, broken, replaced by rename, and the
 *        persistent state's cache that never runs ahead of it.
 */
#include "display_library/json.h"
#include "display_library/persistent_state.h"
#include "display_library/settings_persistence.h"
#include "tests/support/display_log_capture.h"
#include "tests/support/simulated_display_device.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {
  using namespace display_device;
  using Level = test_support::DisplayLogCapture::Level;

  // A missing file reads as an empty string, so a test that cares whether the file exists has to
  // ask the file system.
  std::string readFile(const std::filesystem::path &path) {
    std::ifstream stream {path, std::ios::binary};
    return {std::istreambuf_iterator<char> {stream}, std::istreambuf_iterator<char> {}};
  }

  std::vector<std::uint8_t> bytesOf(const std::string &text) {
    return {text.begin(), text.end()};
  }

  // The name goes into both the initial and the original primary device, so two different names
  // give states that compare unequal.
  SingleDisplayConfigState sampleState(const std::string &primary) {
    return {{{{"A"}, {"B"}}, {primary}}, {{{"B"}}, {}, {}, primary}};
  }

  /** A storage whose load fails. */
  class UnreadableStorage: public NoopSettingsPersistence {
  public:
    // No value means that loading failed, whereas an empty vector means that nothing is stored.
    std::optional<std::vector<std::uint8_t>> load() const override {
      return std::nullopt;
    }
  };

  class StateFile: public testing::Test {
  protected:
    std::filesystem::path statePath() const {
      return folder_.path() / "display_device.state";
    }

    test_support::temp_folder_t folder_;
    test_support::DisplayLogCapture log_;
  };
}  // namespace

TEST_F(StateFile, EmptyPathIsRefused) {
  try {
    FileSettingsPersistence persistence {std::filesystem::path {}};
    // Reached if the constructor does not throw. An exception of an unrelated type would escape
    // the handler and fail the test as well.
    FAIL() << "an empty path was accepted";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "Empty filename provided for FileSettingsPersistence!");
  }
}

TEST_F(StateFile, MissingOrEmptyFileIsNoStateAndNoMessage) {
  FileSettingsPersistence persistence {statePath()};
  EXPECT_EQ(persistence.load(), std::vector<std::uint8_t> {});
  // The flag true asks for an exception when loading fails, so getting an object at all shows that
  // a missing file is not an error.
  EXPECT_EQ(PersistentState(std::make_shared<FileSettingsPersistence>(statePath()), true).getState(), std::nullopt);

  folder_.write("display_device.state", "");
  EXPECT_EQ(PersistentState(std::make_shared<FileSettingsPersistence>(statePath()), true).getState(), std::nullopt);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(StateFile, BrokenFileIsLoggedOrThrown) {
  folder_.write("display_device.state", "{\"initial\":");
  // With false the constructor logs the fault and carries on without a state.
  PersistentState quiet {std::make_shared<FileSettingsPersistence>(statePath()), false};
  EXPECT_EQ(quiet.getState(), std::nullopt);
  const auto errors {log_.messagesFrom(Level::error)};
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match at the start only, which makes this a prefix test; the
  // parser's further details are left open.
  EXPECT_EQ(errors[0].rfind("Failed to parse persistent settings! Error:\n[json.exception.parse_error.101]", 0), 0u) << errors[0];

  try {
    PersistentState strict {std::make_shared<FileSettingsPersistence>(statePath()), true};
    FAIL() << "a broken file was accepted";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(error.what(), errors[0]);
  }
  // Neither attempt may delete or rewrite a file it could not parse.
  EXPECT_EQ(readFile(statePath()), "{\"initial\":");
}

TEST_F(StateFile, UnreadableStorageIsLoggedOrThrown) {
  EXPECT_EQ(PersistentState(std::make_shared<UnreadableStorage>(), false).getState(), std::nullopt);
  EXPECT_EQ(log_.messagesFrom(Level::error), std::vector<std::string> {"Failed to load persistent settings!"});
  EXPECT_THROW(PersistentState(std::make_shared<UnreadableStorage>(), true), std::runtime_error);
}

TEST_F(StateFile, NullStorageKeepsNothing) {
  PersistentState state {nullptr, true};
  // Without a storage the call still succeeds, and the state is held in memory.
  EXPECT_TRUE(state.persistState(sampleState("A")));
  EXPECT_EQ(state.getState(), sampleState("A"));
}

TEST_F(StateFile, StoreWritesExactlyTheIndentedTextByRename) {
  PersistentState state {std::make_shared<FileSettingsPersistence>(statePath()), true};
  ASSERT_TRUE(state.persistState(sampleState("A")));
  const auto text {readFile(statePath())};
  EXPECT_EQ(text, toJson(sampleState("A"), 2u, nullptr));
  EXPECT_NE(text.back(), '\n');
  // The text is written to this neighbouring file, which is then renamed over the target, so a
  // finished store leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "display_device.state.tmp"));

  ASSERT_TRUE(state.persistState(sampleState("B")));
  EXPECT_EQ(readFile(statePath()), toJson(sampleState("B"), 2u, nullptr));
  // A new object has nothing cached from the stores above, so this checks what is on disk.
  EXPECT_EQ(PersistentState(std::make_shared<FileSettingsPersistence>(statePath()), true).getState(), sampleState("B"));
}

TEST_F(StateFile, LeftoverTemporaryFileNeverCountsAsState) {
  // A complete state under the temporary name must still be ignored, since a store takes effect
  // with the rename and not before.
  folder_.write("display_device.state.tmp", toJson(sampleState("A"), 2u, nullptr));
  EXPECT_EQ(PersistentState(std::make_shared<FileSettingsPersistence>(statePath()), true).getState(), std::nullopt);

  folder_.write("display_device.state", toJson(sampleState("B"), 2u, nullptr));
  // Now the leftover is damaged and the real file is good. Loading must not look at it, and the
  // next store must replace it and rename it away.
  folder_.write("display_device.state.tmp", "{\"initial\":");
  PersistentState state {std::make_shared<FileSettingsPersistence>(statePath()), true};
  EXPECT_EQ(state.getState(), sampleState("B"));
  ASSERT_TRUE(state.persistState(sampleState("A")));
  EXPECT_EQ(readFile(statePath()), toJson(sampleState("A"), 2u, nullptr));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "display_device.state.tmp"));
}

TEST_F(StateFile, FailedStoreKeepsTheOldFileAndTheCache) {
  // A folder standing where the file should be: the rename over it fails.
  std::filesystem::create_directory(statePath());
  FileSettingsPersistence blocked {statePath()};
  // The temporary file can be written here, so after the failed rename the store has to remove it
  // again.
  EXPECT_FALSE(blocked.store(bytesOf("{}")));
  EXPECT_TRUE(std::filesystem::is_directory(statePath()));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "display_device.state.tmp"));

  // A missing folder: the temporary file cannot be opened.
  FileSettingsPersistence nowhere {folder_.path() / "missing" / "display_device.state"};
  EXPECT_FALSE(nowhere.store(bytesOf("{}")));
  EXPECT_TRUE(log_.contains("for writing!"));

  // The persistent state over a store that fails keeps its cache and the file.
  std::filesystem::remove(statePath());
  folder_.write("display_device.state", toJson(sampleState("A"), 2u, nullptr));
  const auto crash_switch {std::make_shared<test_support::CrashSwitch>()};
  const auto calls {std::make_shared<test_support::CallLog>()};
  // The wrapper stands in front of the real file storage and can be told to fail the next store or
  // clear, which leaves the file as it was.
  const auto storage {std::make_shared<test_support::FreezingPersistence>(std::make_shared<FileSettingsPersistence>(statePath()), crash_switch, calls)};
  PersistentState state {storage, true};
  storage->failNextStore();
  EXPECT_FALSE(state.persistState(sampleState("B")));
  // The cache takes the new state only once the storage has reported success, so it still agrees
  // with the file.
  EXPECT_EQ(state.getState(), sampleState("A"));
  EXPECT_EQ(readFile(statePath()), toJson(sampleState("A"), 2u, nullptr));
  // Persisting no state goes through clear instead of store, and a failure there must keep the
  // cache too.
  storage->failNextClear();
  EXPECT_FALSE(state.persistState(std::nullopt));
  EXPECT_EQ(state.getState(), sampleState("A"));
  EXPECT_TRUE(std::filesystem::exists(statePath()));
}

TEST_F(StateFile, EqualOrEmptyStatesSkipTheStorage) {
  // This content cannot be parsed, and the state below is built with false, so it starts out with
  // an empty cache.
  folder_.write("display_device.state", "broken");
  const auto calls {std::make_shared<test_support::CallLog>()};
  const auto storage {std::make_shared<test_support::FreezingPersistence>(std::make_shared<FileSettingsPersistence>(statePath()), std::make_shared<test_support::CrashSwitch>(), calls)};
  PersistentState state {storage, false};
  // No state equals the empty cache, so the call succeeds without a clear and the broken file
  // stays.
  EXPECT_TRUE(state.persistState(std::nullopt));
  EXPECT_EQ(readFile(statePath()), "broken");

  ASSERT_TRUE(state.persistState(sampleState("A")));
  ASSERT_TRUE(state.persistState(sampleState("A")));
  // Two calls with the same state led to a single store.
  EXPECT_EQ(calls->snapshot(), std::vector<std::string> {"store"});

  // The file vanishes without the cache knowing. Clearing what is already gone counts as success.
  std::filesystem::remove(statePath());
  EXPECT_TRUE(state.persistState(std::nullopt));
  EXPECT_EQ(state.getState(), std::nullopt);
  EXPECT_EQ(calls->snapshot(), (std::vector<std::string> {"store", "clear"}));
}

TEST_F(StateFile, UnserialisableStateIsRefused) {
  PersistentState state {std::make_shared<FileSettingsPersistence>(statePath()), true};
  auto bad {sampleState("A")};
  // 9 has no name in the enum mapping, so toJson fails and persistState returns before the cache
  // changes.
  bad.modified.original_hdr_states["A"] = static_cast<HdrState>(9);
  EXPECT_FALSE(state.persistState(bad));
  EXPECT_EQ(state.getState(), std::nullopt);
  EXPECT_EQ(log_.messagesFrom(Level::error), std::vector<std::string> {"Failed to serialize new persistent state! Error:\nHdrState is missing enum mapping!"});
}

TEST_F(StateFile, PathsAreQuotedInMessages) {
  // The path holds a single backslash, which the quoted form in the message doubles. The folder
  // does not exist, and that is what makes the store fail and log.
  FileSettingsPersistence persistence {folder_.path() / "no\\such" / "x"};
  EXPECT_FALSE(persistence.store(bytesOf("{}")));
  EXPECT_TRUE(log_.contains("no\\\\such")) << log_.messagesFrom(Level::error).front();
}
