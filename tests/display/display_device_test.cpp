/**
 * @file tests/display/display_device_test.cpp
 * @brief The host's display configuration glue over the simulated display
 *        device, with millisecond intervals: start-up revert, configure and
 *        revert retries, the device-signature skip, reset, teardown and the
 *        audio hold; the revert delay on a clock the test moves.
 */
#include "src/display/display_device.h"

#include "display_library/json.h"
#include "display_library/settings_manager.h"
#include "src/config/config_video.h"
#include "src/display/audio_context.h"
#include "src/display/session_request.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_scheduler_clock.h"
#include "tests/support/simulated_display_device.h"
#include "tests/support/temp_folder.h"

#include <winsim/core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {
  using namespace display_device;
  using namespace std::chrono_literals;
  using Prep = SingleDisplayConfiguration::DevicePreparation;

  const DisplayMode initial_mode {{1920, 1080}, {60, 1}};

  // Runs the glue on a simulated device that the test also holds, so each test can make calls
  // fail, count them and read the resulting displays. The state file in the temporary folder
  // stands for the record that survives from one run of the host to the next.
  class DisplayGlue: public testing::Test {
  protected:
    void SetUp() override {
      device_ = std::make_shared<test_support::SimulatedDisplayDevice>(
        std::vector<test_support::SimulatedDisplay> {{"A", initial_mode, HdrState::Disabled}, {"B", initial_mode, std::nullopt}},
        ActiveTopology {{"A"}, {"B"}}
      );
      // The short interval brings many retries into a few milliseconds of real time. A test that
      // needs other seams sets them again before it starts the glue.
      set_glue_seams({[]() { return std::make_shared<NoopAudioContext>(); }, 1ms, nullptr});
      video_.dd_config_revert_delay = 0ms;
    }

    // The guard goes first because it reverts and ends the workers, which still need the seams and
    // the device. Restoring the default seams afterwards keeps this fixture's values from reaching
    // later tests.
    void TearDown() override {
      guard_.reset();
      set_glue_seams({});
    }

    std::filesystem::path statePath() const {
      return folder_.path() / "display_device.state";
    }

    /** Leaves a record from an "earlier run": B alone at another mode. */
    void recordEarlierRun() {
      // A separate manager writes the record through the same file the glue will read. It is gone
      // when the helper returns, but the file and the changed displays stay, as after a run that
      // never reverted.
      SettingsManager manager {device_, nullptr, std::make_unique<PersistentState>(std::make_shared<FileSettingsPersistence>(statePath()), true), {}};
      ASSERT_EQ(manager.applySettings({"B", Prep::EnsureOnlyDisplay, Resolution {1280, 720}, std::nullopt, std::nullopt}), ApplyResult::Ok);
      ASSERT_TRUE(std::filesystem::exists(statePath()));
      // Drops the calls made while recording, so that later counts hold only what the glue does.
      device_->clearCalls();
    }

    // A failed ASSERT in here leaves only this helper, not the test that called it.
    void startGlue() {
      guard_ = init(statePath(), video_, device_);
      ASSERT_TRUE(guard_);
    }

    long count(const std::string &call) const {
      const auto calls {device_->calls()};
      return std::ranges::count(calls, call);
    }

    /** Waits (bounded) until the call was made this often. */
    bool waitForCount(const std::string &call, long expected) const {
      // Gives up after 5000 sleeps of at least 1 ms, so a missing call fails the test instead of
      // hanging it. The count is read once more for the result, which may exceed the expected
      // number.
      for (int attempt = 0; attempt < 5000 && count(call) < expected; ++attempt) {
        std::this_thread::sleep_for(1ms);
      }
      return count(call) >= expected;
    }

    void expectInitialDisplays() const {
      EXPECT_EQ(device_->topology(), (ActiveTopology {{"A"}, {"B"}}));
      EXPECT_EQ(device_->allModes(), (DeviceDisplayModeMap {{"A", initial_mode}, {"B", initial_mode}}));
    }

    // Declared first and so destroyed last: the folder outlives the device and the guard, whose
    // revert still touches the state file.
    test_support::temp_folder_t folder_;
    std::shared_ptr<test_support::SimulatedDisplayDevice> device_;
    // Handed to init and again to each session call, so a test may change options between the two.
    config::video_t video_;
    std::unique_ptr<platf::deinit_t> guard_;
  };
}  // namespace

// Without init no device is registered: the list is empty and a device id comes back unchanged as
// its own output name. After init an unknown id gives an empty name instead, as the next test
// checks with Z.
TEST_F(DisplayGlue, CallsBeforeInitAreHarmless) {
  EXPECT_TRUE(reset_persistence());
  EXPECT_TRUE(enumerate_devices().empty());
  EXPECT_EQ(output_name_for_device("A"), "A");
  configure_display({"A", Prep::EnsureOnlyDisplay, std::nullopt, std::nullopt, std::nullopt});
  revert_configuration();
  EXPECT_TRUE(device_->calls().empty());
}

// No wait stands between the start and the checks, so the revert must have finished inside init.
TEST_F(DisplayGlue, InitRevertsALeftoverRecordBeforeItReturns) {
  recordEarlierRun();
  test_support::log_capture_t log;
  startGlue();
  expectInitialDisplays();
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  EXPECT_TRUE(log.contains("Currently available display devices:\n["));
  EXPECT_EQ(output_name_for_device("B"), "\\\\.\\DISPLAY2");
  EXPECT_EQ(output_name_for_device("Z"), "");
  EXPECT_EQ(enumerate_devices().size(), 2u);
}

// Either bad argument, an empty path or a null device, ends in a null guard, and the last check
// shows that neither attempt left a device registered.
TEST_F(DisplayGlue, InitFailureGivesAnEmptyGuard) {
  test_support::log_capture_t log;
  EXPECT_EQ(init(std::filesystem::path {}, video_, device_), nullptr);
  EXPECT_TRUE(log.contains("Empty filename provided for FileSettingsPersistence!"));
  EXPECT_EQ(init(statePath(), video_, nullptr), nullptr);
  EXPECT_TRUE(log.contains("Nullptr provided for WinDisplayDeviceInterface in SettingsManager!"));
  EXPECT_TRUE(enumerate_devices().empty());
}

TEST_F(DisplayGlue, ConfigureRetriesOnlyWhileTheApiIsUnavailable) {
  startGlue();
  device_->clearCalls();
  // Three failed checks and the one that succeeds make the four counted below.
  device_->failNext("isApiAccessAvailable", 3);
  configure_display({"B", Prep::EnsureOnlyDisplay, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(waitForCount("setTopology", 1));
  // Twenty retry intervals, long enough for a surplus attempt to show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count("isApiAccessAvailable"), 4);
  EXPECT_EQ(device_->topology(), (ActiveTopology {{"B"}}));

  device_->clearCalls();
  // Z does not exist, so this attempt fails although the API is available. That kind of failure is
  // not retried, hence a single check.
  configure_display({"Z", Prep::EnsureOnlyDisplay, std::nullopt, std::nullopt, std::nullopt});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count("isApiAccessAvailable"), 1);
}

TEST_F(DisplayGlue, FailedRevertWaitsForTheDisplaysToChange) {
  recordEarlierRun();
  // Far more failures than the test can use up, so every revert fails until clearFailures is
  // called.
  device_->failNext("setTopology", 1000000);
  test_support::log_capture_t log;
  startGlue();
  // The retries keep listing the devices but go no further while the list is the same, so the API
  // check stays at the one made during init.
  ASSERT_TRUE(waitForCount("enumAvailableDevices", 6));
  EXPECT_EQ(count("isApiAccessAvailable"), 1);
  EXPECT_TRUE(log.contains("Failed to revert display device configuration (will retry once devices are added or removed)."));
  EXPECT_TRUE(log.contains("Skipping reverting configuration, because no newly added/removed devices were detected since last check."));

  // The failures must end before C is attached, because the changed device list is what sets off
  // the next real attempt.
  device_->clearFailures();
  device_->attachDisplay({"C", initial_mode, std::nullopt});
  ASSERT_TRUE(waitForCount("isApiAccessAvailable", 2));
  // A reset alone would remove the file but leave B as the only active display, as the next test
  // shows. The topology of A and B is therefore the proof that the retry reverted.
  EXPECT_EQ(reset_persistence(), true);
  EXPECT_EQ(device_->topology(), (ActiveTopology {{"A"}, {"B"}}));
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

TEST_F(DisplayGlue, ResetCancelsARetryingRevert) {
  recordEarlierRun();
  // With the API unavailable the revert is tried again at each interval, without waiting for a
  // change of devices.
  device_->setApiAvailable(false);
  startGlue();
  ASSERT_TRUE(waitForCount("isApiAccessAvailable", 3));
  EXPECT_TRUE(reset_persistence());
  // Read after the reset, so the number must stay the same through the twenty intervals that
  // follow. The record is given up, not reverted: B remains the only active display.
  const auto attempts {count("isApiAccessAvailable")};
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count("isApiAccessAvailable"), attempts);
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  EXPECT_EQ(device_->topology(), (ActiveTopology {{"B"}}));
}

TEST_F(DisplayGlue, DisabledConfigurationRevertsAfterTheDelay) {
  startGlue();
  configure_display({"B", Prep::EnsureOnlyDisplay, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_EQ(device_->topology(), (ActiveTopology {{"B"}}));
  // Option 0 disables configuration, so the session call asks for a revert of what was applied
  // above rather than for a new mode.
  video_.dd_configuration_option = 0;
  configure_display_for_session(video_, launch_display_t {});
  // The revert may come from a worker after the call has returned, so the file is polled within a
  // bound.
  for (int attempt = 0; attempt < 5000 && std::filesystem::exists(statePath()); ++attempt) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  (void) enumerate_devices();
  expectInitialDisplays();
}

TEST_F(DisplayGlue, EnabledConfigurationAppliesTheClientsModeUntilTheLastSessionEnds) {
  startGlue();
  video_.output_name = "B";
  video_.dd_configuration_option = config::dd_configuration_option_from_word("ensure_only_display");
  video_.dd_resolution_option = 1;
  video_.dd_refresh_rate_option = 1;
  launch_display_t session;
  session.width = 1280;
  session.height = 720;
  session.fps = 120;
  // The client's resolution is applied only when sops is set; without it just the refresh rate
  // would follow the client.
  session.sops = true;
  configure_display_for_session(video_, session);
  EXPECT_EQ(device_->topology(), (ActiveTopology {{"B"}}));
  EXPECT_EQ(device_->allModes().at("B"), (DisplayMode {{1280, 720}, {120, 1}}));
  EXPECT_TRUE(std::filesystem::exists(statePath()));

  // The end of the last session.
  revert_configuration();
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  (void) enumerate_devices();
  expectInitialDisplays();
}

TEST_F(DisplayGlue, TheRevertAtASessionsEndWaitsForTheDelay) {
  const auto clock {std::make_shared<test_support::ManualSchedulerClock>()};
  // The retry interval differs from the 3000 ms delay set below, so a revert at exactly 3000 ms
  // can only come from the delay.
  set_glue_seams({[]() { return std::make_shared<NoopAudioContext>(); }, 5000ms, clock});
  video_.dd_config_revert_delay = 3000ms;
  startGlue();
  // The worker has to be waiting on the manual clock before time is moved.
  ASSERT_TRUE(clock->awaitWorkers(1));
  const SingleDisplayConfiguration client_mode {"B", Prep::EnsureOnlyDisplay, Resolution {1280, 720}, std::nullopt, std::nullopt};

  configure_display(client_mode);
  ASSERT_EQ(device_->topology(), (ActiveTopology {{"B"}}));
  revert_configuration();
  // 2999 ms is one short of the delay; the single millisecond added next reaches it.
  ASSERT_TRUE(clock->advance(2999ms));
  EXPECT_EQ(device_->topology(), (ActiveTopology {{"B"}})) << "reverted before the delay";
  EXPECT_TRUE(std::filesystem::exists(statePath()));
  ASSERT_TRUE(clock->advance(1ms));
  expectInitialDisplays();
  EXPECT_FALSE(std::filesystem::exists(statePath()));

  // A new session within the delay applies its own mode, and the pending revert never comes.
  configure_display(client_mode);
  revert_configuration();
  ASSERT_TRUE(clock->advance(2000ms));
  configure_display({"B", Prep::EnsureOnlyDisplay, Resolution {2560, 1440}, std::nullopt, std::nullopt});
  device_->clearCalls();
  // Only 1000 ms of the old delay were left, so an hour would have set off the revert had it still
  // been pending. The empty call list shows that it was not even attempted.
  ASSERT_TRUE(clock->advance(std::chrono::hours {1}));
  EXPECT_EQ(device_->topology(), (ActiveTopology {{"B"}}));
  EXPECT_EQ(device_->allModes().at("B"), (DisplayMode {{2560, 1440}, {60, 1}}));
  EXPECT_TRUE(device_->calls().empty()) << "the cancelled revert was attempted";

  // The host's end reverts at once, whatever the delay.
  guard_.reset();
  expectInitialDisplays();
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

TEST_F(DisplayGlue, GuardRevertsOnceAndEndsTheWorkers) {
  startGlue();
  configure_display({"B", Prep::EnsureOnlyDisplay, Resolution {1280, 720}, std::nullopt, std::nullopt});
  ASSERT_TRUE(std::filesystem::exists(statePath()));
  device_->clearCalls();
  guard_.reset();
  EXPECT_EQ(count("isApiAccessAvailable"), 1);
  expectInitialDisplays();
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  // The total of all calls, not just of reverts, must stand still once the guard is gone. TearDown
  // resets the guard again, which does nothing on an empty pointer.
  const auto calls {device_->calls().size()};
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(device_->calls().size(), calls);
  EXPECT_TRUE(enumerate_devices().empty());
}

TEST(DisplayAudioHold, DroppedAtTheSixteenthCheckWhenTheSinkNeverComes) {
  winsim::reset_all();
  // Declared outside the inner scope so that it outlives the context, and atomic because checks
  // run on another thread while the test reads the number.
  std::atomic<int> checks {0};
  {
    lumivane_audio_context_t audio_context {{audio::acquire_audio_ctx, [&checks](const audio::audio_ctx_ref_t &) {
                                                ++checks;
                                                return false;
                                              },
                                              1ms}};
    ASSERT_TRUE(audio_context.capture());
    EXPECT_TRUE(audio_context.isCaptured());
    // The context reports itself as not captured at once, while the hold lives on in the
    // background until the checks are used up.
    audio_context.release();
    EXPECT_FALSE(audio_context.isCaptured());
    for (int attempt = 0; attempt < 5000 && checks < 16; ++attempt) {
      std::this_thread::sleep_for(1ms);
    }
    // Leaves time for a seventeenth check, which must not come.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(checks.load(), 16);
  }
  winsim::reset_all();
}

TEST(DisplayAudioHold, DroppedAtTheFirstCheckWhenTheSinkIsReady) {
  winsim::reset_all();
  std::atomic<int> checks {0};
  {
    // With an hour between checks, a count of one can only come from the check made inside the
    // release.
    lumivane_audio_context_t audio_context {{audio::acquire_audio_ctx, [&checks](const audio::audio_ctx_ref_t &audio_ctx) {
                                                EXPECT_TRUE(audio_ctx) << "the check gets the held reference";
                                                // Marks the shared context the hold keeps: one built anew starts unclaimed.
                                                audio_ctx->sink_claimed->store(true);
                                                ++checks;
                                                return true;
                                              },
                                              std::chrono::hours {1}}};
    ASSERT_TRUE(audio_context.capture());
    EXPECT_TRUE(audio_context.isCaptured());
    // The first check runs within the release itself; a sink found ready
    // drops the hold there, so no later check is ever due.
    audio_context.release();
    EXPECT_FALSE(audio_context.isCaptured());
    EXPECT_EQ(checks.load(), 1);
    // The hold let go of the shared context: the next reference builds a new one.
    const auto next = audio::acquire_audio_ctx();
    ASSERT_TRUE(next);
    // Had the hold survived, this reference would be to the same shared context, with the flag the
    // check stored as true.
    EXPECT_FALSE(next->sink_claimed->load()) << "the hold still keeps the checked context";
  }
  // Read again after the context is destroyed, since its end must not run another check either.
  EXPECT_EQ(checks.load(), 1);
  winsim::reset_all();
}
