/**
 * @file tests/display_library/settings_manager_rig.h
 * @brief Three simulated displays, a state file in a temporary folder and a
 *        settings manager over them, rebuilt as often as a test needs (a
 *        rebuild stands for the next run of the host).
 */
#pragma once

#include "display_library/json.h"
#include "display_library/settings_manager.h"
#include "tests/support/simulated_display_device.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace display_device {
  inline void PrintTo(const SingleDisplayConfigState &state, std::ostream *stream) {
    *stream << toJson(state, std::nullopt, nullptr);
  }
}  // namespace display_device

namespace display_test {
  using namespace display_device;

  /** An audio hold that counts, and whose capture can be made to fail. */
  class CountingAudioContext: public AudioContextInterface {
  public:
    bool capture() override {
      calls_->push("capture");
      if (fail_capture) {
        return false;
      }
      captured_ = true;
      return true;
    }

    bool isCaptured() const override {
      return captured_;
    }

    void release() override {
      calls_->push("release");
      captured_ = false;
    }

    void setCallLog(std::shared_ptr<test_support::CallLog> calls) {
      calls_ = std::move(calls);
    }

    bool fail_capture {false};

  private:
    bool captured_ {false};
    std::shared_ptr<test_support::CallLog> calls_ {std::make_shared<test_support::CallLog>()};
  };

  inline const DisplayMode initial_mode {{1920, 1080}, {60, 1}};

  class Rig {
  public:
    Rig():
        device_ {std::make_shared<test_support::SimulatedDisplayDevice>(
          std::vector<test_support::SimulatedDisplay> {
            {"A", initial_mode, HdrState::Disabled},
            {"B", initial_mode, std::nullopt},
            {"C", initial_mode, HdrState::Disabled},
          },
          ActiveTopology {{"A"}, {"B"}},
          crash_switch_,
          calls_
        )} {
      audio_->setCallLog(calls_);
      restart();
    }

    /** The next run of the host: a fresh manager over the same file and displays. */
    void restart() {
      manager_.reset();
      crash_switch_->thaw();
      storage_ = std::make_shared<test_support::FreezingPersistence>(std::make_shared<FileSettingsPersistence>(statePath()), crash_switch_, calls_);
      manager_ = std::make_unique<SettingsManager>(device_, audio_, std::make_unique<PersistentState>(storage_, false), WinWorkarounds {});
      calls_->clear();
    }

    /** The host dies: the manager goes without reverting. */
    void dropManager() {
      manager_.reset();
    }

    SettingsManager &manager() {
      return *manager_;
    }

    test_support::SimulatedDisplayDevice &device() {
      return *device_;
    }

    test_support::FreezingPersistence &storage() {
      return *storage_;
    }

    CountingAudioContext &audio() {
      return *audio_;
    }

    test_support::CrashSwitch &crashSwitch() {
      return *crash_switch_;
    }

    std::filesystem::path statePath() const {
      return folder_.path() / "display_device.state";
    }

    /** The recorded state in the file; no value when there is no file. */
    std::optional<SingleDisplayConfigState> fileState() const {
      if (!std::filesystem::exists(statePath())) {
        return std::nullopt;
      }
      std::ifstream stream {statePath(), std::ios::binary};
      const std::string text {std::istreambuf_iterator<char> {stream}, std::istreambuf_iterator<char> {}};
      SingleDisplayConfigState state;
      std::string error;
      EXPECT_TRUE(fromJson(text, state, &error)) << error;
      return state;
    }

    std::vector<std::string> calls() const {
      return calls_->snapshot();
    }

    /** The calls that change something: setters, storage and audio. */
    std::vector<std::string> changingCalls() const {
      std::vector<std::string> changing;
      std::ranges::copy_if(calls_->snapshot(), std::back_inserter(changing), [](const std::string &call) {
        return call.starts_with("set") || call == "store" || call == "clear" || call == "capture" || call == "release";
      });
      return changing;
    }

    void clearCalls() {
      calls_->clear();
    }

    /** Whether the displays are as the rig started them. */
    void expectInitialDisplays() {
      EXPECT_EQ(device_->topology(), (ActiveTopology {{"A"}, {"B"}}));
      EXPECT_EQ(device_->primaryDevice(), "A");
      EXPECT_EQ(device_->allModes(), (DeviceDisplayModeMap {{"A", initial_mode}, {"B", initial_mode}, {"C", initial_mode}}));
      EXPECT_EQ(device_->allHdrStates(), (HdrStateMap {{"A", HdrState::Disabled}, {"B", std::nullopt}, {"C", HdrState::Disabled}}));
    }

  private:
    test_support::temp_folder_t folder_;
    std::shared_ptr<test_support::CrashSwitch> crash_switch_ {std::make_shared<test_support::CrashSwitch>()};
    std::shared_ptr<test_support::CallLog> calls_ {std::make_shared<test_support::CallLog>()};
    std::shared_ptr<test_support::SimulatedDisplayDevice> device_;
    std::shared_ptr<CountingAudioContext> audio_ {std::make_shared<CountingAudioContext>()};
    std::shared_ptr<test_support::FreezingPersistence> storage_;
    std::unique_ptr<SettingsManager> manager_;
  };

  inline SingleDisplayConfiguration request(const std::string &device_id, SingleDisplayConfiguration::DevicePreparation prep, std::optional<Resolution> resolution = std::nullopt, std::optional<FloatingPoint> refresh_rate = std::nullopt, std::optional<HdrState> hdr = std::nullopt) {
    return {device_id, prep, resolution, refresh_rate, hdr};
  }
}  // namespace display_test
