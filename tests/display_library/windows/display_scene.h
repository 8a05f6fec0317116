/**
 * @file tests/display_library/windows/display_scene.h
 * @brief Scenes of the substitute's display world for the Windows backend's
 *        tests, and a capture of the display library's log lines.
 */
#pragma once

#include "display_library/logging.h"
#include "display_library/windows/win_api_layer.h"
#include "display_library/windows/win_display_device.h"

#include <winsim/core.h>
#include <winsim/display.h>
#include <winsim/display_config.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace display_test {
  using level_e = display_device::Logger::LogLevel;

  struct log_line_t {
    level_e level;
    std::string text;
  };

  /** @brief Collects the library's lines at every level while the fixture runs; resets the substitute around each test. */
  class DisplayFixture: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      display_device::Logger::get().setLogLevel(level_e::verbose);
      display_device::Logger::get().setCustomCallback([this](level_e level, const std::string &text) {
        std::lock_guard lock {mutex_};
        lines_.push_back({level, text});
      });
    }

    void TearDown() override {
      display_device::Logger::get().setCustomCallback({});
      display_device::Logger::get().setLogLevel(level_e::info);
      winsim::reset_all();
    }

    std::vector<log_line_t> lines() {
      std::lock_guard lock {mutex_};
      return lines_;
    }

    void clearLines() {
      std::lock_guard lock {mutex_};
      lines_.clear();
    }

    /** @brief Whether a line at this level equals the text exactly. */
    bool logged(level_e level, const std::string &text) {
      const auto all = lines();
      return std::any_of(all.begin(), all.end(), [&](const log_line_t &line) {
        return line.level == level && line.text == text;
      });
    }

    /** @brief Whether any line contains the text. */
    bool loggedContaining(const std::string &text) {
      const auto all = lines();
      return std::any_of(all.begin(), all.end(), [&](const log_line_t &line) {
        return line.text.find(text) != std::string::npos;
      });
    }

    std::shared_ptr<display_device::WinApiLayer> layer_ {std::make_shared<display_device::WinApiLayer>()};

  private:
    std::mutex mutex_;
    std::vector<log_line_t> lines_;
  };

  /** @brief A distinct monitor: its own device path, instance id, EDID and name. */
  inline winsim::display::monitor_t monitor(unsigned number) {
    const std::string digits = std::to_string(number);
    const std::u16string wide {digits.begin(), digits.end()};
    winsim::display::monitor_t made;
    made.device_path = u"\\\\?\\DISPLAY#LMV000" + wide + u"#5&1a2b3c4d&0&UID" + wide + u"#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    made.instance_id = u"DISPLAY\\LMV000" + wide + u"\\5&1a2b3c4d&0&UID" + wide;
    made.edid = winsim::display::make_edid("LMV", static_cast<std::uint16_t>(number), number);
    return made;
  }

  /** @brief Output n: source n, target 0x1100 + n, "\\.\DISPLAY<n+1>", 1920x1080 at 60 Hz, right of output n-1. */
  inline winsim::display::output_t output(unsigned number) {
    winsim::display::output_t made;
    const std::string name = std::to_string(number + 1);
    made.device_name = u"\\\\.\\DISPLAY" + std::u16string {name.begin(), name.end()};
    made.monitor_name = "Monitor " + std::string(1, static_cast<char>('A' + number));
    made.source_id = number;
    made.target_id = 0x1100 + number;
    made.left = static_cast<std::int32_t>(1920 * number);
    made.monitor = monitor(number);
    return made;
  }

  /** @brief A clone of output n's desktop on target 0x1200 + n with its own monitor. */
  inline winsim::display::clone_t clone(unsigned number) {
    return {0x1200 + number, "Clone " + std::to_string(number), monitor(100 + number)};
  }

  /** @brief One adapter with these outputs. */
  inline void setScene(std::vector<winsim::display::output_t> outputs, std::uint32_t source_count = 0) {
    auto adapter = winsim::display::default_adapter();
    adapter.outputs = std::move(outputs);
    adapter.source_count = source_count;
    winsim::display::set_scene({adapter});
  }

  /** @brief The device id of the display whose monitor has this friendly name, as enumeration reports it. */
  inline std::string deviceIdOf(const display_device::WinDisplayDevice &device, const std::string &friendly_name) {
    for (const auto &enumerated : device.enumAvailableDevices()) {
      if (enumerated.friendly_name == friendly_name) {
        return enumerated.device_id;
      }
    }
    return {};
  }
}  // namespace display_test
