/**
 * @file tests/platform/windows/capture/capture_threads_test.cpp
 * @brief Encode threads make and blank images while the capture thread
 *        captures.
 */
#include "tests/platform/windows/capture/capture_fixture.h"

#include <thread>

#include "src/platform/windows/capture/display.h"

namespace capture_test {
  using capture_threads = capture_fixture;

  // Both encoder threads use the same display object as the capture loop on the test thread, so a
  // blanked pixel other than 0 or a count other than 30 would show one side disturbing the other.
  TEST_F(capture_threads, images_are_made_and_blanked_while_capture_runs) {
    auto display = platf::display(platf::mem_type_e::system, "", stream(60));
    ASSERT_TRUE(display);
    std::atomic<bool> capturing {true};
    std::vector<std::thread> encoders;
    for (int thread = 0; thread < 2; ++thread) {
      encoders.emplace_back([&] {
        while (capturing) {
          auto img = display->new_img();
          EXPECT_EQ(0, display->blank_img(img.get()));
          EXPECT_EQ(0u, pixel_at(*img, 0, 0));
        }
      });
    }
    auto run = run_capture(*display, 30);
    // Each encoder loops until it reads false here, so the flag must be cleared before the joins.
    capturing = false;
    for (auto &encoder : encoders) {
      encoder.join();
    }
    EXPECT_EQ(platf::capture_result_e::ok, run.status);
    EXPECT_EQ(30u, run.images.size());
  }
}  // namespace capture_test
