/**
 * @file tests/display_library/settings_utils_test.cpp
 * @brief The topology, mode and HDR computations of applying and reverting.
 */
#include "display_library/settings_utils.h"
#include "tests/support/display_log_capture.h"
#include "tests/support/simulated_display_device.h"

#include <gtest/gtest.h>

namespace {
  using namespace display_device;
  using namespace display_device::win_utils;
  using Prep = SingleDisplayConfiguration::DevicePreparation;
  using Ids = std::set<std::string>;

  // With nullopt the result carries no info at all, which is a different state from info whose
  // primary flag is false. The other fields keep their defaults, so a test can depend only on the
  // id and that flag.
  EnumeratedDevice device(const std::string &id, std::optional<bool> primary) {
    EnumeratedDevice result;
    result.device_id = id;
    if (primary) {
      result.info = EnumeratedDevice::Info {};
      result.info->primary = *primary;
    }
    return result;
  }
}  // namespace

// One row of the parameter table: the first four fields are the name and the inputs, the last
// three the expected results. Rows are written as positional aggregates, so the field order has to
// match them.
struct TopologyCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and made of
  // characters GoogleTest accepts there, without spaces or dashes.
  std::string name;
  Prep prep;
  std::string requested;
  // Holds the topology first and the set of primary ids second: {{{"P"}, {"Q"}}, {"P"}} is two
  // separate displays with P as primary.
  SingleDisplayConfigState::Initial initial;
  ActiveTopology topology;
  std::string device_to_configure;
  Ids additional_devices;
};

class NewTopology: public testing::TestWithParam<TopologyCase> {};

TEST_P(NewTopology, FollowsThePreparation) {
  const auto &c {GetParam()};
  const auto [topology, device_to_configure, additional_devices] = computeNewTopologyAndMetadata(c.prep, c.requested, c.initial);
  EXPECT_EQ(topology, c.topology);
  EXPECT_EQ(device_to_configure, c.device_to_configure);
  EXPECT_EQ(additional_devices, c.additional_devices);
}

// EnsureActive leaves a topology that already has the device alone and otherwise appends it as its
// own group. With no requested id the primaries stand in and the first of them, P, becomes the
// device to configure. VerifyOnly keeps {P, Q} and {R} apart, so only Q is additional although R
// is a primary too, whereas EnsureOnlyDisplay merges the three primaries into one group and both Q
// and R are additional. Naming P alone drops its duplicate Q.
INSTANTIATE_TEST_SUITE_P(
  PQR,
  NewTopology,
  testing::Values(
    TopologyCase {"ActiveKnown", Prep::EnsureActive, "P", {{{"P"}, {"Q"}}, {"P"}}, {{"P"}, {"Q"}}, "P", {}},
    TopologyCase {"ActiveExtends", Prep::EnsureActive, "R", {{{"P"}, {"Q"}}, {"P"}}, {{"P"}, {"Q"}, {"R"}}, "R", {}},
    TopologyCase {"OnlyNamed", Prep::EnsureOnlyDisplay, "Q", {{{"P"}, {"Q"}}, {"P"}}, {{"Q"}}, "Q", {}},
    TopologyCase {"OnlyPrimaries", Prep::EnsureOnlyDisplay, "", {{{"P", "Q"}}, {"P", "Q"}}, {{"P", "Q"}}, "P", {"Q"}},
    TopologyCase {"PrimariesVerify", Prep::VerifyOnly, "", {{{"P", "Q"}, {"R"}}, {"P", "Q", "R"}}, {{"P", "Q"}, {"R"}}, "P", {"Q"}},
    TopologyCase {"OnlyThreePrimaries", Prep::EnsureOnlyDisplay, "", {{{"P", "Q"}, {"R"}}, {"P", "Q", "R"}}, {{"P", "Q", "R"}}, "P", {"Q", "R"}},
    TopologyCase {"OnlyNamedDuplicate", Prep::EnsureOnlyDisplay, "P", {{{"P", "Q"}}, {"P"}}, {{"P"}}, "P", {}}
  ),
  [](const auto &info) { return info.param.name; });

// The duplicates of a device exclude the device itself, and an id that is in no group yields an
// empty set, just as a device alone in its group does.
TEST(SettingsUtils, DuplicatesAndPrimary) {
  EXPECT_EQ(findDuplicatesInTopology("P", {{"P", "Q"}, {"R"}}), Ids {"Q"});
  EXPECT_EQ(findDuplicatesInTopology("R", {{"P", "Q"}, {"R"}}), Ids {});
  EXPECT_EQ(findDuplicatesInTopology("X", {{"P", "Q"}, {"R"}}), Ids {});
  test_support::SimulatedDisplayDevice device {{{"P", {}, std::nullopt}, {"Q", {}, std::nullopt}}, {{"Q", "P"}}};
  // P is found although Q comes first in the group, so the order inside a group does not decide
  // which device is primary.
  EXPECT_EQ(getPrimaryDevice(device, {{"Q", "P"}}), "P");
  // The extended topology gives each device a group of its own even though the two are duplicated
  // at this moment.
  EXPECT_EQ(computeFullExtendedTopology(device), (ActiveTopology {{"P"}, {"Q"}}));
}

TEST(SettingsUtils, ModesAndHdrStates) {
  const DeviceDisplayModeMap originals {{"P", {{1920, 1080}, {60, 1}}}, {"Q", {{1920, 1080}, {30, 1}}}};
  // The resolution goes to P and its duplicate Q alike, but with the false flag the refresh rate
  // changes on P only and Q keeps 30/1. A double becomes a fraction over 10000: 59.94 * 10000 =
  // 599400.
  const auto by_double {computeNewDisplayModes(Resolution {1280, 720}, FloatingPoint {59.94}, false, "P", {"Q"}, originals)};
  EXPECT_EQ(by_double.at("P"), (DisplayMode {{1280, 720}, {599400, 10000}}));
  EXPECT_EQ(by_double.at("Q"), (DisplayMode {{1280, 720}, {30, 1}}));
  // With the flag true the rate reaches Q as well, and a value given as a fraction is taken over
  // unchanged instead of being scaled to 10000.
  const auto by_fraction {computeNewDisplayModes(std::nullopt, FloatingPoint {Rational {60000, 1001}}, true, "P", {"Q"}, originals)};
  EXPECT_EQ(by_fraction.at("Q").refresh_rate, (Rational {60000, 1001}));

  // Q is a target too, but its current state is nullopt and must stay so; R has no entry in the
  // current states and comes out as nullopt. Only P, which has a state, is switched.
  const auto states {computeNewHdrStates(HdrState::Enabled, true, "P", {"Q", "R"}, {{"P", HdrState::Disabled}, {"Q", std::nullopt}})};
  EXPECT_EQ(states, (HdrStateMap {{"P", HdrState::Enabled}, {"Q", std::nullopt}, {"R", std::nullopt}}));
}

TEST(SettingsUtils, InitialStates) {
  test_support::DisplayLogCapture log;
  const SingleDisplayConfigState::Initial previous {{{"P"}, {"Q"}}, {"P"}};
  // A previous initial state wins over everything else, even when the current topology differs and
  // the device list is empty. Without one, a list that has no primary device cannot produce a
  // state.
  EXPECT_EQ(computeInitialState(previous, {{"R"}}, {}), previous);
  EXPECT_EQ(computeInitialState(std::nullopt, {{"R"}}, {device("R", false)}), std::nullopt);
  EXPECT_TRUE(log.contains("Enumerated device list does not contain primary devices!"));

  // Nothing is missing here, so the state comes back unchanged and no adaptation is logged.
  EXPECT_EQ(stripInitialState(previous, {device("P", true), device("Q", false)}), previous);
  EXPECT_FALSE(log.contains("Will try adapting"));
  // P is gone, so its group falls out of the topology. That leaves no primary from the old set,
  // and Q takes its place because the device list marks it as primary.
  const auto stripped {stripInitialState(previous, {device("Q", true)})};
  EXPECT_EQ(stripped, (SingleDisplayConfigState::Initial {{{"Q"}}, {"Q"}}));
  EXPECT_TRUE(log.contains("  - topology: [[\"P\"],[\"Q\"]] -> [[\"Q\"]]\n  - primary devices: [\"P\"] -> [\"Q\"]"));
  EXPECT_EQ(stripInitialState(previous, {device("X", true)}), std::nullopt);
  EXPECT_TRUE(log.contains("Enumerated device list does not contain ANY of the devices from the initial state!"));
}

TEST(SettingsUtils, HdrBlankToggles) {
  test_support::SimulatedDisplayDevice device {{{"P", {}, HdrState::Enabled}, {"Q", {}, HdrState::Disabled}}, {{"P"}, {"Q"}}};
  // A missing delay turns blanking off entirely, not even reading the device, while a delay of
  // zero still toggles.
  blankHdrStates(device, std::nullopt);
  EXPECT_TRUE(device.calls().empty());
  blankHdrStates(device, std::chrono::milliseconds {0});
  // The second write undoes the first, which is why P is Enabled again afterwards.
  EXPECT_EQ(device.calls(), (std::vector<std::string> {"getCurrentTopology", "isTopologyValid", "getCurrentHdrStates", "setHdrStates", "setHdrStates"}));
  EXPECT_EQ(device.allHdrStates().at("P"), HdrState::Enabled);
}

TEST(SettingsUtils, GuardsRestoreEachTimeTheyAreCalled) {
  test_support::SimulatedDisplayDevice device {{{"P", {}, std::nullopt}, {"Q", {}, std::nullopt}}, {{"P"}, {"Q"}}};
  const auto guard {primaryGuardFn(device, ActiveTopology {{"P"}, {"Q"}})};
  // Drops the calls made while the guard was built, so the list below shows that each run only
  // writes and does not read the primary device again.
  device.clearCalls();
  guard();
  guard();
  EXPECT_EQ(device.calls(), (std::vector<std::string> {"setAsPrimary", "setAsPrimary"}));
}
