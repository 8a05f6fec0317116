/**
 * @file tests/display_library/settings_manager_test.cpp
 * @brief Applying and reverting over the simulated display device: the
 *        exact order of changing calls and the state file after each step.
 */
#include "tests/display_library/settings_manager_rig.h"
#include "tests/support/display_log_capture.h"

#include <gtest/gtest.h>

namespace {
  using namespace display_test;
  using Prep = SingleDisplayConfiguration::DevicePreparation;
  using Calls = std::vector<std::string>;

  // What C shows once everythingOnC has been applied. Its resolution and rate must match the
  // request there.
  const DisplayMode big_mode {{2560, 1440}, {120, 1}};

  /** C made primary and extended, at another mode with HDR on. */
  SingleDisplayConfiguration everythingOnC() {
    return request("C", Prep::EnsurePrimary, Resolution {2560, 1440}, FloatingPoint {Rational {120, 1}}, HdrState::Enabled);
  }

  // The record expected after everythingOnC. The first part holds the topology and primary display
  // from before the apply. The second holds the topology that was applied, with the values to go
  // back to: the original modes, HDR states and primary display, not the requested ones. It covers
  // A and B as well as C, because all three are active in the new topology.
  SingleDisplayConfigState everythingOnCState() {
    return {
      {{{"A"}, {"B"}}, {"A"}},
      {{{"A"}, {"B"}, {"C"}}, {{"A", initial_mode}, {"B", initial_mode}, {"C", initial_mode}}, {{"A", HdrState::Disabled}, {"B", std::nullopt}, {"C", HdrState::Disabled}}, "A"},
    };
  }
}  // namespace

TEST(SettingsManagerSetUp, RefusesNullDependencies) {
  try {
    // Everything is null, and the message names the display device, so that is checked before the
    // persistent state.
    SettingsManager manager {nullptr, nullptr, nullptr, {}};
    FAIL();
  } catch (const std::logic_error &error) {
    EXPECT_STREQ(error.what(), "Nullptr provided for WinDisplayDeviceInterface in SettingsManager!");
  }
  const auto device {std::make_shared<test_support::SimulatedDisplayDevice>(std::vector<test_support::SimulatedDisplay> {{"A", initial_mode, std::nullopt}}, ActiveTopology {{"A"}})};
  try {
    SettingsManager manager {device, nullptr, nullptr, {}};
    FAIL();
  } catch (const std::logic_error &error) {
    EXPECT_STREQ(error.what(), "Nullptr provided for PersistentState in SettingsManager!");
  }
  test_support::DisplayLogCapture log;
  // A null audio context is accepted, and so is a PersistentState built over null storage; the
  // constructor throws for neither.
  SettingsManager manager {device, nullptr, std::make_unique<PersistentState>(nullptr, true), WinWorkarounds {std::chrono::milliseconds {500}}};
  EXPECT_EQ(log.messagesFrom(test_support::DisplayLogCapture::Level::info), Calls {"Provided workaround settings for SettingsManager:\n{\n  \"hdr_blank_delay\": 500\n}"});
  EXPECT_EQ(manager.enumAvailableDevices().size(), 1u);
  EXPECT_EQ(manager.getDisplayName("A"), "\\\\.\\DISPLAY1");
}

TEST(SettingsManagerApply, NoOpApplyCallsNoSetter) {
  Rig rig;
  // The empty device id leaves the choice of display to the manager, and the values asked for are
  // the ones A already has.
  EXPECT_EQ(rig.manager().applySettings(request("", Prep::VerifyOnly, Resolution {1920, 1080}, FloatingPoint {Rational {60, 1}}, HdrState::Disabled)), ApplyResult::Ok);
  EXPECT_EQ(rig.changingCalls(), Calls {"store"});
  // Original modes and HDR states are recorded although no setter ran, because the request named
  // values for them. The primary display stays empty, as VerifyOnly does not ask for a change of
  // it.
  EXPECT_EQ(rig.fileState(), (SingleDisplayConfigState {{{{"A"}, {"B"}}, {"A"}}, {{{"A"}, {"B"}}, {{"A", initial_mode}, {"B", initial_mode}}, {{"A", HdrState::Disabled}, {"B", std::nullopt}}, ""}}));
  rig.expectInitialDisplays();
}

TEST(SettingsManagerApply, ApiUnavailableTouchesNothing) {
  Rig rig;
  rig.device().setApiAvailable(false);
  EXPECT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::ApiTemporarilyUnavailable);
  // Compares the full call log, not just the changing calls: after the failed check the displays
  // are not even queried.
  EXPECT_EQ(rig.calls(), Calls {"isApiAccessAvailable"});
}

TEST(SettingsManagerApply, UnknownOrInactiveDeviceFailsPreparation) {
  Rig rig;
  test_support::DisplayLogCapture log;
  EXPECT_EQ(rig.manager().applySettings(request("Z", Prep::VerifyOnly)), ApplyResult::DevicePrepFailed);
  EXPECT_TRUE(log.contains("Device \"Z\" is not available in the system!"));
  EXPECT_EQ(rig.manager().applySettings(request("C", Prep::VerifyOnly)), ApplyResult::DevicePrepFailed);
  EXPECT_TRUE(log.contains("Device \"C\" is not active!"));
  // One setTopology for each failed apply. Neither got as far as changing the topology; the calls
  // come from the topology guard, which sets the starting topology again whenever an apply fails.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setTopology", "setTopology"}));
  EXPECT_EQ(rig.fileState(), std::nullopt);
  rig.expectInitialDisplays();
}

TEST(SettingsManagerApply, AppliesInStepOrderAndRecordsTheOriginals) {
  Rig rig;
  EXPECT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
  // C starts inactive, so the topology has to change before C can become primary or take a mode.
  // The store comes last, so a step that fails earlier in a first apply leaves no file behind.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setTopology", "setAsPrimary", "setDisplayModes", "setHdrStates", "store"}));
  EXPECT_EQ(rig.fileState(), everythingOnCState());
  EXPECT_EQ(rig.device().primaryDevice(), "C");
  EXPECT_EQ(rig.device().allModes().at("C"), big_mode);
}

TEST(SettingsManagerApply, TwoAppliesKeepTheFirstOriginals) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
  rig.clearCalls();
  // C is already extended and primary, so only its mode and HDR state are left to change.
  ASSERT_EQ(rig.manager().applySettings(request("C", Prep::EnsurePrimary, Resolution {1280, 720}, FloatingPoint {30.0}, HdrState::Disabled)), ApplyResult::Ok);
  // The record is unchanged, so it is not written again.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setDisplayModes", "setHdrStates"}));
  // A rate given as a double becomes a fraction over 10000: 30.0 turns into 300000/10000. A
  // Rational, as in everythingOnC, is passed on as it is.
  EXPECT_EQ(rig.device().allModes().at("C"), (DisplayMode {{1280, 720}, {300000, 10000}}));
  // The originals are still those from before the first apply. Had the second apply recorded
  // big_mode as C's original, a revert would stop at the first apply's values.
  EXPECT_EQ(rig.fileState(), everythingOnCState());
}

TEST(SettingsManagerApply, ApplyWithoutValuesRestoresThem) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
  rig.clearCalls();
  // EnsureActive keeps C on but no longer asks for it as primary, and the request names no mode or
  // HDR state. Each of these goes back to its recorded original.
  ASSERT_EQ(rig.manager().applySettings(request("C", Prep::EnsureActive)), ApplyResult::Ok);
  EXPECT_EQ(rig.changingCalls(), (Calls {"setAsPrimary", "setDisplayModes", "setHdrStates", "store"}));
  EXPECT_EQ(rig.device().primaryDevice(), "A");
  EXPECT_EQ(rig.device().allModes().at("C"), initial_mode);
  EXPECT_EQ(rig.device().allHdrStates().at("C"), HdrState::Disabled);
  // With the values restored, their originals leave the record. The extended topology stays in it,
  // because C is still on and a revert has to turn it off.
  EXPECT_EQ(rig.fileState(), (SingleDisplayConfigState {{{{"A"}, {"B"}}, {"A"}}, {{{"A"}, {"B"}, {"C"}}, {}, {}, ""}}));
}

TEST(SettingsManagerApply, FailedStoreUnwindsInReverseOrder) {
  Rig rig;
  rig.storage().failNextStore();
  EXPECT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::PersistenceSaveFailed);
  // Four setters run, the store fails, and the same four run again in reverse, so the modes and
  // HDR state of C are put back while C is still active.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setTopology", "setAsPrimary", "setDisplayModes", "setHdrStates", "store", "setHdrStates", "setDisplayModes", "setAsPrimary", "setTopology"}));
  EXPECT_EQ(rig.fileState(), std::nullopt);
  rig.expectInitialDisplays();
}

TEST(SettingsManagerApply, FailedStepUnwindsTheStepsBefore) {
  Rig rig;
  rig.device().failNext("setHdrStates");
  EXPECT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::HdrStatePrepFailed);
  // The failed setHdrStates is logged but has nothing to undo, so unwinding starts with the modes.
  // The store is never reached.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setTopology", "setAsPrimary", "setDisplayModes", "setHdrStates", "setDisplayModes", "setAsPrimary", "setTopology"}));
  rig.expectInitialDisplays();
}

TEST(SettingsManagerApply, SystemKeepingItsModesMakesNoModeGuard) {
  Rig rig;
  // The device accepts the new modes but goes on with the old ones, so nothing has changed that
  // would need setting back.
  rig.device().keepModesOnSet(true);
  rig.storage().failNextStore();
  EXPECT_EQ(rig.manager().applySettings(request("A", Prep::VerifyOnly, Resolution {2560, 1440})), ApplyResult::PersistenceSaveFailed);
  // Only one setDisplayModes: the failed store undoes no mode. The closing setTopology is the
  // topology guard, which runs even though this apply left the topology alone.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setDisplayModes", "store", "setTopology"}));
}

TEST(SettingsManagerAudio, CapturedWhileADisplayIsOffAndReleasedAfterRevert) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(request("B", Prep::EnsureOnlyDisplay)), ApplyResult::Ok);
  // The capture comes before the topology change, while A is still on.
  EXPECT_EQ(rig.changingCalls(), (Calls {"capture", "setTopology", "store"}));
  EXPECT_TRUE(rig.audio().isCaptured());
  rig.clearCalls();
  ASSERT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
  // The hold is given up last, once A is on again and the record has been cleared.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setTopology", "clear", "release"}));
  EXPECT_FALSE(rig.audio().isCaptured());
  rig.expectInitialDisplays();
}

TEST(SettingsManagerAudio, ReturningToTheInitialTopologyReleasesAfterTheStore) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(request("B", Prep::EnsureOnlyDisplay)), ApplyResult::Ok);
  ASSERT_TRUE(rig.audio().isCaptured());
  rig.clearCalls();
  // Verifying B alone computes the initial topology, where A is on again.
  ASSERT_EQ(rig.manager().applySettings(request("B", Prep::VerifyOnly)), ApplyResult::Ok);
  // The release waits for the store, because a failed store would make the manager try to set B
  // alone again, with A off and the hold still needed.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setTopology", "store", "release"}));
  EXPECT_FALSE(rig.audio().isCaptured());
  EXPECT_EQ(rig.device().topology(), (ActiveTopology {{"A"}, {"B"}}));
}

TEST(SettingsManagerAudio, FailingCaptureLeavesTheTopology) {
  Rig rig;
  rig.audio().fail_capture = true;
  EXPECT_EQ(rig.manager().applySettings(request("B", Prep::EnsureOnlyDisplay)), ApplyResult::DevicePrepFailed);
  // The capture is tried before the new topology is set, so its failure ends the apply there. The
  // setTopology is the guard's, and no release follows, as no hold was taken.
  EXPECT_EQ(rig.changingCalls(), (Calls {"capture", "setTopology"}));
  EXPECT_FALSE(rig.audio().isCaptured());
  EXPECT_EQ(rig.fileState(), std::nullopt);
  rig.expectInitialDisplays();
}

TEST(SettingsManagerAudio, FailedApplyReleasesTheHoldItTook) {
  Rig rig;
  rig.storage().failNextStore();
  EXPECT_EQ(rig.manager().applySettings(request("B", Prep::EnsureOnlyDisplay)), ApplyResult::PersistenceSaveFailed);
  // This apply took the hold itself, so it gives it back, but only after the old topology is set
  // and A is on again.
  EXPECT_EQ(rig.changingCalls(), (Calls {"capture", "setTopology", "store", "setTopology", "release"}));
  rig.expectInitialDisplays();
}

TEST(SettingsManagerAudio, FailedApplyWhoseTopologyCannotBeSetBackReleasesOnlyAHoldItWouldHaveReleased) {
  // One way for the second apply to fail. left_topology is what that apply had set, and what stays
  // when the guard cannot undo it. still_captured tells whether a display of the initial topology
  // is still off there: none is with A and B both on, but B is with A alone.
  struct Case {
    const char *name;
    SingleDisplayConfiguration second_apply;
    ActiveTopology left_topology;
    Calls changing_calls;
    bool still_captured;
  };
  // After B alone (the hold taken), an apply whose store fails and whose
  // topology guard cannot set B alone again.
  const Case cases[] {
    {"back to the initial topology", request("B", Prep::VerifyOnly), {{"A"}, {"B"}}, {"setTopology", "store", "setTopology", "release"}, false},
    {"on to another topology without B", request("A", Prep::EnsureOnlyDisplay), {{"A"}}, {"setTopology", "store", "setTopology"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_EQ(rig.manager().applySettings(request("B", Prep::EnsureOnlyDisplay)), ApplyResult::Ok);
    ASSERT_TRUE(rig.audio().isCaptured());
    // The failing store must leave the file as the first apply wrote it, so it is kept here for
    // comparison at the end.
    const auto recorded {rig.fileState()};
    rig.clearCalls();
    rig.storage().failNextStore();
    // The apply's own setTopology has to pass and the second one, the guard's, has to fail.
    // Otherwise the displays would never reach left_topology or would not stay there.
    rig.device().failNext("setTopology", 1, 1);
    test_support::DisplayLogCapture log;
    EXPECT_EQ(rig.manager().applySettings(c.second_apply), ApplyResult::PersistenceSaveFailed);
    EXPECT_TRUE(log.contains("Failed to revert back to topology in the topology guard!"));
    // No second capture appears in either case, since the hold from the first apply is still in
    // place.
    EXPECT_EQ(rig.changingCalls(), c.changing_calls);
    EXPECT_EQ(rig.audio().isCaptured(), c.still_captured);
    EXPECT_EQ(rig.device().topology(), c.left_topology);
    EXPECT_EQ(rig.fileState(), recorded);
  }
}

TEST(SettingsManagerRevert, FullRevertSequence) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
  // The displays left both recorded topologies meanwhile.
  ASSERT_TRUE(rig.device().setTopology({{"A"}}));
  rig.clearCalls();
  ASSERT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
  // The first setTopology returns from A alone to the recorded extended topology, so that C is
  // active while its HDR state and mode are put back. Values are undone in the reverse of the
  // apply order. The store then records that only the topology is left to undo, before the last
  // setTopology turns C off and the clear removes the file.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setTopology", "setHdrStates", "setDisplayModes", "setAsPrimary", "store", "setTopology", "clear"}));
  EXPECT_EQ(rig.fileState(), std::nullopt);
  rig.expectInitialDisplays();
}

TEST(SettingsManagerRevert, NothingRecordedAsksNothing) {
  Rig rig;
  EXPECT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
  // Without a record, the revert does not even ask whether the display API is available.
  EXPECT_TRUE(rig.calls().empty());
}

TEST(SettingsManagerRevert, FailedHdrRevertFallsBackToTheExtendedTopology) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(request("B", Prep::EnsureOnlyDisplay, Resolution {2560, 1440})), ApplyResult::Ok);
  // The record now holds changes made in two different topologies, first B alone and then A alone.
  ASSERT_EQ(rig.manager().applySettings(request("A", Prep::EnsureOnlyDisplay, std::nullopt, std::nullopt, HdrState::Enabled)), ApplyResult::Ok);
  const auto recorded {rig.fileState()};
  rig.device().failNext("setHdrStates");
  rig.clearCalls();
  EXPECT_EQ(rig.manager().revertSettings(), RevertResult::RevertingHdrStatesFailed);
  // The displays are still as the last apply left them, so no setTopology comes first. The one
  // after the failure turns on all three displays, including C, which was off until then.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setHdrStates", "setTopology"}));
  EXPECT_EQ(rig.device().topology(), (ActiveTopology {{"A"}, {"B"}, {"C"}}));
  // A failed revert leaves the record alone, so it can be tried again.
  EXPECT_EQ(rig.fileState(), recorded);
}

TEST(SettingsManagerRevert, FailedPrimaryRevertSetsTheOthersForwardAgain) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
  rig.device().failNext("setAsPrimary");
  rig.clearCalls();
  EXPECT_EQ(rig.manager().revertSettings(), RevertResult::RevertingPrimaryDeviceFailed);
  // The topology at the start is already the full extended one: no switch.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setHdrStates", "setDisplayModes", "setAsPrimary", "setDisplayModes", "setHdrStates"}));
  EXPECT_EQ(rig.device().allModes().at("C"), big_mode);
  EXPECT_EQ(rig.device().allHdrStates().at("C"), HdrState::Enabled);
  EXPECT_EQ(rig.fileState(), everythingOnCState());
}

TEST(SettingsManagerRevert, FailedRevertThenSuccessfulOneRedoesNothing) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
  rig.storage().failNextClear();
  rig.clearCalls();
  EXPECT_EQ(rig.manager().revertSettings(), RevertResult::PersistenceSaveFailed);
  // The topology at the start was the full extended one, so the guard leaves the initial one.
  EXPECT_EQ(rig.changingCalls(), (Calls {"setHdrStates", "setDisplayModes", "setAsPrimary", "store", "setTopology", "clear"}));
  // The partial store succeeded before the clear failed, so the file no longer lists any values to
  // restore, only the topology.
  EXPECT_EQ(rig.fileState(), (SingleDisplayConfigState {{{{"A"}, {"B"}}, {"A"}}, {{{"A"}, {"B"}, {"C"}}, {}, {}, ""}}));

  rig.clearCalls();
  EXPECT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
  // The displays are already as they began and the record holds no values, so removing the record
  // is all that remains.
  EXPECT_EQ(rig.changingCalls(), (Calls {"clear"}));
  EXPECT_EQ(rig.fileState(), std::nullopt);
  rig.expectInitialDisplays();
}

TEST(SettingsManagerRevert, ResetForgetsWithoutTouchingTheDisplays) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(request("B", Prep::EnsureOnlyDisplay)), ApplyResult::Ok);
  rig.storage().failNextClear();
  // When the clear fails the hold stays too, because the record that a later revert would use is
  // still there.
  EXPECT_FALSE(rig.manager().resetPersistence());
  EXPECT_TRUE(rig.audio().isCaptured());
  rig.clearCalls();
  EXPECT_TRUE(rig.manager().resetPersistence());
  EXPECT_EQ(rig.changingCalls(), (Calls {"clear", "release"}));
  EXPECT_EQ(rig.fileState(), std::nullopt);
  // B is still alone: the reset drops the record and the hold but does not bring A back.
  EXPECT_EQ(rig.device().topology(), (ActiveTopology {{"B"}}));
  EXPECT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
}

TEST(SettingsManagerCrash, DroppedAfterApplyIsRevertedByTheNextRun) {
  Rig rig;
  ASSERT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
  // The simulated displays outlive the manager, so the next one finds them as applied and has only
  // the file to learn the originals from.
  rig.dropManager();
  rig.restart();
  EXPECT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
  rig.expectInitialDisplays();
  EXPECT_FALSE(std::filesystem::exists(rig.statePath()));
}

namespace {
  /** The call indexes of the changing calls of a second apply to C with other values. */
  std::vector<std::size_t> changingCallIndexesOfSecondApply(const SingleDisplayConfiguration &first, const SingleDisplayConfiguration &second) {
    Rig rig;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(rig.manager().applySettings(first), ApplyResult::Ok);
    // Thaw and clear come right before the second apply, so index 0 is its first call. The test
    // that uses these indexes thaws at the same point; moving one without the other would shift
    // them.
    rig.crashSwitch().thaw();
    rig.clearCalls();
    EXPECT_EQ(rig.manager().applySettings(second), ApplyResult::Ok);
    std::vector<std::size_t> indexes;
    const auto calls {rig.calls()};
    for (std::size_t index = 0; index < calls.size(); ++index) {
      // The indexes are positions in the full log, queries included, and not positions among the
      // changing calls.
      if (calls[index].starts_with("set") || calls[index] == "store") {
        indexes.push_back(index);
      }
    }
    return indexes;
  }
}  // namespace

TEST(SettingsManagerCrash, SecondApplyFrozenAtEachChangeIsRevertedByTheNextRun) {
  // Both applies of a pair name the same display and preparation, so what differs between them is
  // the mode and, in two pairs, the HDR state.
  const std::vector<std::pair<SingleDisplayConfiguration, SingleDisplayConfiguration>> cases {
    {everythingOnC(), request("C", Prep::EnsurePrimary, Resolution {1280, 720}, FloatingPoint {30.0}, HdrState::Disabled)},
    {request("B", Prep::EnsureOnlyDisplay, Resolution {2560, 1440}, FloatingPoint {Rational {120, 1}}), request("B", Prep::EnsureOnlyDisplay, Resolution {1280, 720}, FloatingPoint {Rational {50, 1}})},
    {request("A", Prep::EnsurePrimary, Resolution {2560, 1440}, std::nullopt, HdrState::Enabled), request("A", Prep::EnsurePrimary, Resolution {3840, 2160}, std::nullopt, HdrState::Disabled)},
  };
  for (const auto &[first, second] : cases) {
    const auto indexes {changingCallIndexesOfSecondApply(first, second)};
    // An empty list would let the loop below pass without testing a single freeze.
    ASSERT_FALSE(indexes.empty());
    for (const auto index : indexes) {
      SCOPED_TRACE("frozen at call " + std::to_string(index) + " of " + toJson(second, std::nullopt, nullptr));
      Rig rig;
      ASSERT_EQ(rig.manager().applySettings(first), ApplyResult::Ok);
      rig.crashSwitch().thaw();
      rig.crashSwitch().freezeAtCall(index);
      (void) rig.manager().applySettings(second);
      // Confirms that the freeze was reached; otherwise the test would only revert an ordinary
      // finished apply.
      ASSERT_TRUE(rig.crashSwitch().isFrozen());
      rig.dropManager();
      rig.restart();
      // The first apply has already stored the originals, so the revert succeeds wherever the
      // second one was cut off.
      EXPECT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
      rig.expectInitialDisplays();
      EXPECT_FALSE(std::filesystem::exists(rig.statePath()));
    }
  }
}

TEST(SettingsManagerCrash, RevertFrozenAfterItsPartialStoreIsFinishedByTheNextRun) {
  for (const std::size_t after_store : {0u, 1u, 2u}) {
    SCOPED_TRACE("frozen " + std::to_string(after_store) + " calls after the partial store");
    Rig rig;
    ASSERT_EQ(rig.manager().applySettings(everythingOnC()), ApplyResult::Ok);
    // Leaves the recorded topology, so the revert has to begin with a setTopology. The dry run
    // does the same, or its call indexes would not fit this rig.
    ASSERT_TRUE(rig.device().setTopology({{"B"}}));
    // A dry run finds the partial store's call index.
    std::size_t store_index {};
    {
      Rig dry;
      ASSERT_EQ(dry.manager().applySettings(everythingOnC()), ApplyResult::Ok);
      ASSERT_TRUE(dry.device().setTopology({{"B"}}));
      dry.crashSwitch().thaw();
      dry.clearCalls();
      ASSERT_EQ(dry.manager().revertSettings(), RevertResult::Ok);
      const auto calls {dry.calls()};
      store_index = static_cast<std::size_t>(std::ranges::find(calls, "store") - calls.begin());
      // If there were no store, find would return the end and the index would equal the size.
      ASSERT_LT(store_index, calls.size());
    }
    rig.crashSwitch().thaw();
    // The store itself still goes through. If it were call 20, the freeze would come at call 21,
    // 22 or 23.
    rig.crashSwitch().freezeAtCall(store_index + 1 + after_store);
    (void) rig.manager().revertSettings();
    ASSERT_TRUE(rig.crashSwitch().isFrozen());
    // Shows that the partial record reached the file, so the next run has only the topology and
    // the file left to deal with.
    ASSERT_FALSE(rig.fileState()->modified.hasModifications());
    rig.dropManager();
    rig.restart();
    EXPECT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
    rig.expectInitialDisplays();
    EXPECT_FALSE(std::filesystem::exists(rig.statePath()));
  }
}

TEST(SettingsManagerCrash, CrashInsideTheFirstApplyLeavesNothingRecorded) {
  std::vector<std::size_t> setter_indexes;
  {
    Rig dry;
    ASSERT_EQ(dry.manager().applySettings(everythingOnC()), ApplyResult::Ok);
    // The rig's constructor ends by clearing the log, so these indexes count from the first call
    // of the apply.
    const auto calls {dry.calls()};
    for (std::size_t index = 0; index < calls.size(); ++index) {
      // The store is left out on purpose: all setters come before it, so a freeze at any of them
      // means no file was written.
      if (calls[index].starts_with("set")) {
        setter_indexes.push_back(index);
      }
    }
  }
  for (const auto index : setter_indexes) {
    Rig rig;
    rig.crashSwitch().freezeAtCall(index);
    (void) rig.manager().applySettings(everythingOnC());
    rig.restart();
    EXPECT_EQ(rig.fileState(), std::nullopt);
    EXPECT_EQ(rig.manager().revertSettings(), RevertResult::Ok);
    // With nothing recorded, the next run makes no calls at all and leaves the displays as it
    // finds them.
    EXPECT_TRUE(rig.calls().empty());
  }
}
