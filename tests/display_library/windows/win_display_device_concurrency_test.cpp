/**
 * @file tests/display_library/windows/win_display_device_concurrency_test.cpp
 * @brief The backend reads the display world while another thread changes
 *        the scene: the world's own lock keeps every answer whole.
 */
#include "display_scene.h"

#include <atomic>
#include <thread>

namespace {
  using namespace display_test;

  using WinDisplayDeviceConcurrency = DisplayFixture;

  TEST_F(WinDisplayDeviceConcurrency, EnumerationWhileTheSceneChanges) {
    display_device::Logger::get().setLogLevel(level_e::error);
    setScene({output(0), output(1)});
    const display_device::WinDisplayDevice device {layer_};
    std::atomic<bool> done {false};
    std::thread changer {[&] {
      for (int round = 0; !done; ++round) {
        winsim::display::set_attached(u"\\\\.\\DISPLAY2", round % 2 == 0);
        winsim::display::mode_t mode;
        mode.width = round % 2 == 0 ? 1280 : 1920;
        mode.height = round % 2 == 0 ? 720 : 1080;
        winsim::display::set_mode(u"\\\\.\\DISPLAY1", mode);
      }
    }};
    for (int round = 0; round < 100; ++round) {
      const auto devices = device.enumAvailableDevices();
      EXPECT_LE(devices.size(), 2u);
      for (const auto &enumerated : devices) {
        EXPECT_EQ(enumerated.device_id.size(), 38u);
      }
    }
    done = true;
    changer.join();
  }
}  // namespace
