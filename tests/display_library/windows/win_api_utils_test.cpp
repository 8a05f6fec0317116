/**
 * @file tests/display_library/windows/win_api_utils_test.cpp
 * @brief The path and mode utilities: comparisons, path state, source modes,
 *        per-device source data, paths for a new topology and duplicates.
 */
#include "display_library/windows/win_api_utils.h"
#include "display_scene.h"

namespace {
  using namespace display_test;
  using namespace display_device;
  namespace wu = display_device::win_utils;

  // Two rates count as equal when they differ by up to 0.9 Hz. 60000/1001 is about 59.94 and
  // passes against 60, 609/10 is 60.9 and sits just inside the limit, while 59 against 60 is a
  // full hertz apart and fails. A zero denominator compares unequal, even for 0/0 against itself.
  TEST(win_utils_Comparisons, RefreshRatesWithinNineTenthsOfAHertz) {
    const struct {
      Rational lhs;
      Rational rhs;
      bool equal;
    } cases[] {
      {{60000, 1001}, {60, 1}, true},
      {{60, 1}, {59, 1}, false},
      {{609, 10}, {60, 1}, true},
      {{0, 0}, {0, 0}, false},
      {{60, 0}, {60, 1}, false},
      {{120, 2}, {60, 1}, true},
    };
    // The left-hand rate is streamed into the failure text so that a failing row can be told apart
    // from its neighbours.
    for (const auto &test : cases) {
      EXPECT_EQ(wu::fuzzyCompareRefreshRates(test.lhs, test.rhs), test.equal) << test.lhs.numerator << "/" << test.lhs.denominator;
    }
    // The tolerance applies to the rate alone: 119/2 is 59.5 and still matches 60, but a height of
    // 1200 against 1080 fails although the rates are identical.
    EXPECT_TRUE(wu::fuzzyCompareModes({{1920, 1080}, {60, 1}}, {{1920, 1080}, {119, 2}}));
    EXPECT_FALSE(wu::fuzzyCompareModes({{1920, 1080}, {60, 1}}, {{1920, 1200}, {60, 1}}));
  }

  TEST(win_utils_PathState, AvailabilityActivityAndIndexHalves) {
    DISPLAYCONFIG_PATH_INFO path {};
    // BOOL is a plain integer, so 2 is a possible value. The check accepts TRUE itself and not
    // just a nonzero value.
    for (const BOOL available : {0, 2}) {
      path.targetInfo.targetAvailable = available;
      EXPECT_FALSE(wu::isAvailable(path));
    }
    path.targetInfo.targetAvailable = TRUE;
    EXPECT_TRUE(wu::isAvailable(path));
    EXPECT_FALSE(wu::isActive(path));
    wu::setActive(path);
    EXPECT_TRUE(wu::isActive(path));

    // modeInfoIdx packs two 16-bit fields: the source mode index in the upper half and the clone
    // group id in the lower. Writing index 3 turns 0x00050007 into 0x00030007, so the group id 7
    // has to survive.
    path.sourceInfo.modeInfoIdx = 0x00050007;
    wu::setSourceIndex(path, 3);
    EXPECT_EQ(path.sourceInfo.modeInfoIdx, 0x00030007u);
    // An empty optional is stored as 0xFFFF in its own half, and the other half must stay
    // untouched.
    wu::setCloneGroupId(path, std::nullopt);
    EXPECT_EQ(path.sourceInfo.modeInfoIdx, 0x0003FFFFu);
    // On the target side the upper half is the target mode index and the lower half the desktop
    // index, so the two setters must not overwrite each other's bits.
    path.targetInfo.modeInfoIdx = 0x00020001;
    wu::setTargetIndex(path, std::nullopt);
    EXPECT_EQ(path.targetInfo.modeInfoIdx, 0xFFFF0001u);
    wu::setDesktopIndex(path, 4);
    EXPECT_EQ(path.targetInfo.modeInfoIdx, 0xFFFF0004u);
  }

  using win_utils_SourceModes = DisplayFixture;

  TEST_F(win_utils_SourceModes, IndexesAndKinds) {
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(2);
    modes[0].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    modes[0].sourceMode.position = {0, 0};
    modes[1].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    DISPLAYCONFIG_PATH_INFO path {};

    // A path without a source index is a normal state, so the lookup returns nothing and stays
    // silent. An index that is set but wrong is logged as an error.
    wu::setSourceIndex(path, std::nullopt);
    EXPECT_FALSE(wu::getSourceIndex(path, modes));
    EXPECT_TRUE(lines().empty());

    // With two modes the valid indexes are 0 and 1, which makes 2 the first value past the end.
    wu::setSourceIndex(path, 2);
    EXPECT_FALSE(wu::getSourceIndex(path, modes));
    EXPECT_TRUE(logged(level_e::error, "Source index 2 is out of range 2"));

    EXPECT_FALSE(wu::getSourceMode(1, modes));
    EXPECT_TRUE(logged(level_e::error, "Mode at index 1 is not source mode!"));
    const auto *source = wu::getSourceMode(0, modes);
    ASSERT_TRUE(source);
    EXPECT_TRUE(wu::isSourceModePrimary(*source));
    // The result points into the caller's vector and is not a copy, so it lasts only as long as
    // that vector keeps its storage.
    EXPECT_EQ(source, &modes[0].sourceMode);
  }

  using win_utils_SourceData = DisplayFixture;

  TEST_F(win_utils_SourceData, EveryDeviceWithItsSourcesAndActiveSource) {
    auto off = output(1);
    off.attached = false;
    // Two outputs with two sources each: the detached one still shows up under QueryType::All, but
    // none of its paths is active.
    setScene({output(0), off}, 2);
    const auto data = layer_->queryDisplayConfig(QueryType::All);
    ASSERT_TRUE(data);
    const auto source_data = wu::collectSourceDataForMatchingPaths(*layer_, data->paths);
    ASSERT_EQ(source_data.size(), 2u);
    // The checks on the active source sit inside a condition. Without this flag the test would
    // also pass if no device reported an active source.
    bool saw_active = false;
    for (const auto &[device_id, entry] : source_data) {
      EXPECT_EQ(entry.source_id_to_path_index.size(), 2u);
      EXPECT_EQ(entry.adapter_id.LowPart, 0x1234u);
      if (entry.active_source) {
        saw_active = true;
        EXPECT_EQ(*entry.active_source, 0u);
        // The stored values are positions in the very path list that was passed in, so the map is
        // only meaningful together with that list in unchanged order.
        EXPECT_TRUE(wu::isActive(data->paths[entry.source_id_to_path_index.at(0)]));
      }
    }
    EXPECT_TRUE(saw_active);
  }

  // Within the paths of one device the active one has to come first. Swapping the two paths breaks
  // that order, and the whole result is then empty instead of partly filled.
  TEST_F(win_utils_SourceData, ActivePathAfterAnotherPathOfTheDeviceIsRefused) {
    setScene({output(0)}, 2);
    auto data = layer_->queryDisplayConfig(QueryType::All);
    ASSERT_TRUE(data && data->paths.size() == 2);
    std::swap(data->paths[0], data->paths[1]);
    EXPECT_TRUE(wu::collectSourceDataForMatchingPaths(*layer_, data->paths).empty());
    EXPECT_TRUE(logged(level_e::error, "Device path " + layer_->getMonitorDevicePath(data->paths[1]) + " is active, but not the first entry in the list!"));

    EXPECT_TRUE(wu::collectSourceDataForMatchingPaths(*layer_, {}).empty());
    EXPECT_TRUE(logged(level_e::error, "Failed to collect path source data or none was available!"));
  }

  // Prepares one display that is on and one that is off, with the source data collected from their
  // paths. The number of sources differs between tests, so each test calls prepare itself instead
  // of relying on SetUp.
  class win_utils_NewTopology: public DisplayFixture {
  protected:
    void prepare(std::uint32_t source_count) {
      auto off = output(1);
      off.attached = false;
      setScene({output(0), off}, source_count);
      device_ = std::make_unique<WinDisplayDevice>(layer_);
      first_ = deviceIdOf(*device_, "Monitor A");
      second_ = deviceIdOf(*device_, "Monitor B");
      data_ = *layer_->queryDisplayConfig(QueryType::All);
      // The source data holds indexes into data_.paths, so both members must come from the same
      // query and be handed over together.
      source_data_ = wu::collectSourceDataForMatchingPaths(*layer_, data_.paths);
    }

    std::unique_ptr<WinDisplayDevice> device_;
    std::string first_;
    std::string second_;
    PathAndModeData data_;
    wu::PathSourceDataMap source_data_;
  };

  TEST_F(win_utils_NewTopology, ClonesShareASourceAndGroupsGetFreshOnes) {
    prepare(2);
    // Devices in one inner group are clones: they share a source id and a clone group id, here 0
    // for the first group.
    const auto cloned = wu::makePathsForNewTopology({{first_, second_}}, source_data_, data_.paths);
    ASSERT_EQ(cloned.size(), 2u);
    EXPECT_EQ(cloned[0].sourceInfo.id, cloned[1].sourceInfo.id);
    EXPECT_EQ(cloned[0].sourceInfo.cloneGroupId, 0u);
    EXPECT_EQ(cloned[1].sourceInfo.cloneGroupId, 0u);

    // The empty leading group yields no path but still uses up clone group id 0, so the two real
    // groups get 1 and 2.
    const auto extended = wu::makePathsForNewTopology({{}, {first_}, {second_}}, source_data_, data_.paths);
    ASSERT_EQ(extended.size(), 2u);
    EXPECT_NE(extended[0].sourceInfo.id, extended[1].sourceInfo.id);
    EXPECT_EQ(extended[0].sourceInfo.cloneGroupId, 1u);
    EXPECT_EQ(extended[1].sourceInfo.cloneGroupId, 2u);
    // The new paths carry 0xFFFF in place of mode indexes, so they refer to no existing mode. Both
    // are marked active, including the one for the display that was off.
    for (const auto &path : extended) {
      EXPECT_EQ(path.sourceInfo.sourceModeInfoIdx, 0xFFFFu);
      EXPECT_EQ(path.targetInfo.desktopModeInfoIdx, 0xFFFFu);
      EXPECT_EQ(path.targetInfo.targetModeInfoIdx, 0xFFFFu);
      EXPECT_TRUE(wu::isActive(path));
    }
  }

  TEST_F(win_utils_NewTopology, FailuresGiveNoPaths) {
    // With a single source id the first group takes it and the second finds none left. One
    // impossible group discards the whole result, so callers do not receive half a topology.
    prepare(1);
    EXPECT_TRUE(wu::makePathsForNewTopology({{first_}, {second_}}, source_data_, data_.paths).empty());
    EXPECT_TRUE(logged(level_e::error, "Device " + second_ + " cannot be enabled as the adapter has no more free source ids (GPU limitation)!"));

    EXPECT_TRUE(wu::makePathsForNewTopology({{"{unknown}"}}, source_data_, data_.paths).empty());
    EXPECT_TRUE(logged(level_e::error, "Device {unknown} does not exist in the available path source data!"));

    // A topology whose only group is empty is not invalid input as such, but it ends without a
    // path, and that is reported as a failure.
    EXPECT_TRUE(wu::makePathsForNewTopology({{}}, source_data_, data_.paths).empty());
    EXPECT_TRUE(logged(level_e::error, "Failed to make paths for new topology!"));
  }

  using win_utils_Duplicates = DisplayFixture;

  // Displays count as duplicates when they share a desktop position. The answer includes the
  // device that was asked about, so a display without a clone returns a set holding just itself.
  TEST_F(win_utils_Duplicates, DisplaysSharingADesktopPosition) {
    auto cloned = output(0);
    cloned.clones.push_back(clone(0));
    setScene({cloned, output(1)});
    const WinDisplayDevice device {layer_};
    const auto head = deviceIdOf(device, "Monitor A");
    const auto mirror = deviceIdOf(device, "Clone 0");
    const auto single = deviceIdOf(device, "Monitor B");

    EXPECT_EQ(wu::getDuplicatedDevices(*layer_, {head}), (std::set<std::string> {head, mirror}));
    EXPECT_EQ(wu::getDuplicatedDevices(*layer_, {single}), (std::set<std::string> {single}));
    // An empty id is an error and an unknown id only a warning, yet both give an empty set, which
    // differs from the one-element set of an unduplicated display.
    EXPECT_TRUE(wu::getDuplicatedDevices(*layer_, {""}).empty());
    EXPECT_TRUE(logged(level_e::error, "Device it is empty!"));
    EXPECT_TRUE(wu::getDuplicatedDevices(*layer_, {"{unknown}"}).empty());
    EXPECT_TRUE(logged(level_e::warning, "Failed to find device for {unknown}!"));
  }
}  // namespace
