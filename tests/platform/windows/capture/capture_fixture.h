/**
 * @file tests/platform/windows/capture/capture_fixture.h
 * @brief The substitute's default scene on virtual time, with the host's
 *        clock pointed at it, and a helper that runs the capture loop for a
 *        number of pushes.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "src/config/config_video.h"
#include "src/core/host_clock.h"
#include "src/platform/capture.h"
#include "winsim/clock.h"
#include "winsim/core.h"
#include "winsim/display.h"
#include "winsim/dxgi.h"

namespace capture_test {
  using namespace std::chrono_literals;

  inline const std::u16string display1 = u"\\\\.\\DISPLAY1";

  class capture_fixture: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      winsim::clock::use_virtual(10s);
      host_clock::set_source(&winsim::clock::steady_now);
      saved_video = config::video;
    }

    void TearDown() override {
      config::video = saved_video;
      host_clock::set_source(nullptr);
      winsim::reset_all();
    }

    static video::config_t stream(int framerate, int framerate_x100 = 0) {
      video::config_t config {};
      config.width = 1920;
      config.height = 1080;
      config.framerate = framerate;
      config.framerateX100 = framerate_x100;
      return config;
    }

    config::video_t saved_video;
  };

  /** What one run of the capture loop pushed. */
  struct capture_run_t {
    platf::capture_result_e status {};
    std::vector<std::shared_ptr<platf::img_t>> images;
    std::vector<bool> frames_captured;
    std::vector<host_clock::time_point> push_times;
  };

  /** Runs `capture` until `pushes` images were pushed or it returns on its own. */
  inline capture_run_t run_capture(platf::display_t &display, std::size_t pushes, bool show_cursor = true) {
    capture_run_t run;
    std::atomic<bool> cursor {show_cursor};
    run.status = display.capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
        run.images.push_back(std::move(img));
        run.frames_captured.push_back(frame_captured);
        run.push_times.push_back(host_clock::now());
        return run.images.size() < pushes;
      },
      [&](std::shared_ptr<platf::img_t> &img) {
        img = display.new_img();
        return true;
      },
      &cursor);
    return run;
  }

  /** The 32-bit pixel at (x, y) of a system-memory image. */
  inline std::uint32_t pixel_at(const platf::img_t &img, int x, int y) {
    std::uint32_t pixel;
    std::memcpy(&pixel, img.data + static_cast<std::size_t>(y) * img.row_pitch + static_cast<std::size_t>(x) * 4, sizeof(pixel));
    return pixel;
  }
}  // namespace capture_test
