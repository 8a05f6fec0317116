/**
 * @file tests/display_library/windows/settings_manager_scenarios_test.cpp
 * @brief The settings manager's apply, revert and crash-recovery scenarios
 *        over the Windows backend on the substitute's display world.
 */
#include "display_library/settings_manager.h"
#include "tests/display_library/windows/display_scene.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace display_test {
  namespace {
    using namespace display_device;
    using Prep = SingleDisplayConfiguration::DevicePreparation;

    /** Two active displays and a third one attached but off; the third takes HDR. */
    class SettingsManagerOnWindows: public DisplayFixture {
    protected:
      void SetUp() override {
        // Comes first because it resets the simulated world, which would wipe a scene set before
        // it.
        DisplayFixture::SetUp();
        auto off {output(2)};
        off.attached = false;
        off.monitor.hdr_supported = true;
        setScene({output(0), output(1), off});
        // The backend reads the scene through the layer, so the ids, the topology and the modes
        // below can be taken only once the scene is in place.
        device_ = std::make_shared<WinDisplayDevice>(layer_);
        first_ = deviceIdOf(*device_, "Monitor A");
        second_ = deviceIdOf(*device_, "Monitor B");
        third_ = deviceIdOf(*device_, "Monitor C");
        // The lookup returns an empty string for an unknown name, and an empty id in a
        // configuration names no device, so the tests would then run against something else.
        ASSERT_FALSE(third_.empty());
        // Snapshots taken before any manager exists; the checks after a revert compare against
        // them.
        initial_topology_ = device_->getCurrentTopology();
        initial_modes_ = device_->getCurrentDisplayModes({first_, second_});
      }

      // Managers made here share the device and the path of the state file but no memory, so a
      // later one learns about an earlier apply only from that file.
      std::unique_ptr<SettingsManager> makeManager() {
        return std::make_unique<SettingsManager>(device_, nullptr, std::make_unique<PersistentState>(std::make_shared<FileSettingsPersistence>(folder_.path() / "display_device.state"), false), WinWorkarounds {});
      }

      // Positional: device id, preparation, resolution, refresh rate, HDR state. Each part differs
      // from the scene's start, as the third display begins switched off.
      SingleDisplayConfiguration everythingOnThird() const {
        return {third_, Prep::EnsurePrimary, Resolution {2560, 1440}, FloatingPoint {Rational {120, 1}}, HdrState::Enabled};
      }

      // A complete revert also removes the state file; one left behind would make a later manager
      // see changes that are still to be undone.
      void expectInitialDisplays() {
        EXPECT_TRUE(device_->isTopologyTheSame(device_->getCurrentTopology(), initial_topology_));
        EXPECT_TRUE(device_->isPrimary(first_));
        EXPECT_EQ(device_->getCurrentDisplayModes({first_, second_}), initial_modes_);
        EXPECT_FALSE(std::filesystem::exists(folder_.path() / "display_device.state"));
      }

      test_support::temp_folder_t folder_;
      std::shared_ptr<WinDisplayDevice> device_;
      std::string first_;
      std::string second_;
      std::string third_;
      ActiveTopology initial_topology_;
      DeviceDisplayModeMap initial_modes_;
    };
  }  // namespace

  // The results are read back through the backend and not from the manager, so they show what the
  // displays really took on.
  TEST_F(SettingsManagerOnWindows, ApplyThenRevert) {
    auto manager {makeManager()};
    ASSERT_EQ(manager->applySettings(everythingOnThird()), ApplyResult::Ok);
    EXPECT_TRUE(device_->isPrimary(third_));
    EXPECT_EQ(device_->getCurrentDisplayModes({third_}).at(third_), (DisplayMode {{2560, 1440}, {120, 1}}));
    EXPECT_EQ(device_->getCurrentHdrStates({third_}).at(third_), HdrState::Enabled);
    ASSERT_EQ(manager->revertSettings(), RevertResult::Ok);
    expectInitialDisplays();
  }

  TEST_F(SettingsManagerOnWindows, NoOpApplyKeepsTheDisplays) {
    auto manager {makeManager()};
    // An empty id with VerifyOnly and no values asks for no change, yet the revert must still
    // succeed and leave no state file behind.
    ASSERT_EQ(manager->applySettings({"", Prep::VerifyOnly, std::nullopt, std::nullopt, std::nullopt}), ApplyResult::Ok);
    EXPECT_TRUE(device_->isTopologyTheSame(device_->getCurrentTopology(), initial_topology_));
    ASSERT_EQ(manager->revertSettings(), RevertResult::Ok);
    expectInitialDisplays();
  }

  // The three applies build on each other without a revert in between, so the manager has to
  // remember the original mode through all of them.
  TEST_F(SettingsManagerOnWindows, OnlyDisplayThenSecondApplyThenRevert) {
    auto manager {makeManager()};
    ASSERT_EQ(manager->applySettings({second_, Prep::EnsureOnlyDisplay, Resolution {2560, 1440}, std::nullopt, std::nullopt}), ApplyResult::Ok);
    EXPECT_EQ(device_->getCurrentTopology(), (ActiveTopology {{second_}}));
    ASSERT_EQ(manager->applySettings({second_, Prep::EnsureOnlyDisplay, Resolution {1280, 720}, std::nullopt, std::nullopt}), ApplyResult::Ok);
    // Leaving out the resolution means going back to the original one: the mode must be the
    // 1920x1080 from the start, neither the 2560x1440 nor the 1280x720 applied before.
    ASSERT_EQ(manager->applySettings({second_, Prep::EnsureOnlyDisplay, std::nullopt, std::nullopt, std::nullopt}), ApplyResult::Ok);
    EXPECT_EQ(device_->getCurrentDisplayModes({second_}).at(second_), initial_modes_.at(second_));
    ASSERT_EQ(manager->revertSettings(), RevertResult::Ok);
    // The modes of a topology the library switches back to are the system's
    // to restore from its configuration database; the substitute has no
    // entry for the scene's first topology, so only the topology is compared.
    EXPECT_TRUE(device_->isTopologyTheSame(device_->getCurrentTopology(), initial_topology_));
    EXPECT_TRUE(device_->isPrimary(first_));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "display_device.state"));
  }

  TEST_F(SettingsManagerOnWindows, CrashAfterApplyIsRevertedByTheNextRun) {
    // The manager is a temporary that is gone at the end of this statement without a call to
    // revertSettings, so the state file is all that remains of it.
    ASSERT_EQ(makeManager()->applySettings(everythingOnThird()), ApplyResult::Ok);
    // A fresh manager has to rebuild the original settings from that file alone.
    EXPECT_EQ(makeManager()->revertSettings(), RevertResult::Ok);
    expectInitialDisplays();
  }
}  // namespace display_test
