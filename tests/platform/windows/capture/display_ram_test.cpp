/**
 * @file tests/platform/windows/capture/display_ram_test.cpp
 * @brief System-memory capture of the substitute's simulated desktop through
 *        the display factory: the picture, pacing, and re-creation when the
 *        display changes.
 */
#include "tests/platform/windows/capture/capture_fixture.h"

#include <fmt/format.h>

#include "src/platform/windows/capture/display.h"
#include "tests/support/log_capture.h"

namespace capture_test {
  namespace {
    using platf::capture_result_e;

    // Colours are 32-bit values read from B, G, R, A bytes on a little-endian machine, so they
    // read as 0xAARRGGBB. Red, 0xFFFF0000, is stored as the bytes 00 00 FF FF.
    constexpr std::uint32_t white = 0xFFFFFFFF;
    constexpr std::uint32_t red = 0xFFFF0000;
    constexpr std::uint32_t square_orange = 0xFFFF8000;
    constexpr std::uint32_t black = 0xFF000000;

    // The result is null both when the factory finds no display and when it returns another type,
    // so each test checks it before use.
    std::shared_ptr<platf::dxgi::display_ddup_ram_t> open_display(const video::config_t &config, const std::string &name = "") {
      auto display = platf::display(platf::mem_type_e::system, name, config);
      return std::dynamic_pointer_cast<platf::dxgi::display_ddup_ram_t>(display);
    }

    /** Left edge of the moving square on the middle row; -1 when absent. */
    int square_left(const platf::img_t &img) {
      // The scan runs left to right and stops at the first match, so the result is the square's
      // left edge.
      for (int x = 0; x < img.width; ++x) {
        if (pixel_at(img, x, img.height / 2) == square_orange) {
          return x;
        }
      }
      return -1;
    }

    /** The bytes of the frame counter's box. */
    std::vector<std::uint8_t> counter_box(const platf::img_t &img) {
      std::vector<std::uint8_t> box;
      // Rows 16 to 57 and columns 16 to 219 are copied, 42 rows of 816 bytes. Stepping by
      // row_pitch keeps padding out of the comparison. The 4 is the pixel size, so this works for
      // 4-byte formats and images of at least 220x58.
      for (int y = 16; y < 58; ++y) {
        auto *row = img.data + static_cast<std::size_t>(y) * img.row_pitch;
        box.insert(box.end(), row + 16 * 4, row + 220 * 4);
      }
      return box;
    }

    // Replaces the whole scene with the default adapter, changed in its first output's mode. Call
    // it before open_display, so that the display opens on the new mode.
    void set_default_mode(const winsim::display::mode_t &mode) {
      auto adapter = winsim::display::default_adapter();
      adapter.outputs[0].mode = mode;
      winsim::display::set_scene({adapter});
    }
  }  // namespace

  using capture_display = capture_fixture;

  TEST_F(capture_display, default_scene_shows_bars_a_moving_square_a_counter_and_the_pointer) {
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    EXPECT_EQ(1920, display->width);
    EXPECT_EQ(1080, display->height);
    EXPECT_EQ(1920, display->desktop_width);

    // Two runs of one image each leave a moment between them to save the pointer position, because
    // display->cursor changes with the next capture.
    auto first = run_capture(*display, 1);
    auto first_pointer_x = display->cursor.x;
    auto first_pointer_y = display->cursor.y;
    auto second = run_capture(*display, 1);
    ASSERT_EQ(1u, first.images.size());
    ASSERT_EQ(1u, second.images.size());
    const auto &before = *first.images[0];
    const auto &after = *second.images[0];

    EXPECT_EQ(white, pixel_at(before, 10, 1000));
    // 1920 * 5 / 8 is 1200, and 10 more puts the sample inside the red bar instead of on its edge.
    EXPECT_EQ(red, pixel_at(before, 1920 * 5 / 8 + 10, 1000));
    // Without this check, a square missing from the first image alone would pass as movement in
    // the next comparison.
    ASSERT_NE(-1, square_left(before));
    EXPECT_NE(square_left(before), square_left(after)) << "the square moved";
    EXPECT_NE(counter_box(before), counter_box(after)) << "the counter advanced";
    // The saved position belongs to the first image. Using display->cursor here would look where
    // the pointer stood in the second one.
    EXPECT_EQ(black, pixel_at(before, first_pointer_x, first_pointer_y + 5)) << "the pointer's rim is drawn in";
    EXPECT_EQ(white, pixel_at(before, first_pointer_x + 1, first_pointer_y + 5)) << "over the white bar";
    EXPECT_NE(first_pointer_x, display->cursor.x) << "the pointer moves";
    EXPECT_EQ(4, before.pixel_pitch);
    EXPECT_TRUE(before.frame_timestamp.load().has_value());

    // The last argument turns the pointer off. The spot that would hold its black rim must then
    // show something else.
    auto without_cursor = run_capture(*display, 1, false);
    EXPECT_NE(black, pixel_at(*without_cursor.images[0], display->cursor.x, display->cursor.y + 5));
  }

  // The pacing tests run a small desktop: hundreds of frames, only their times matter.
  TEST_F(capture_display, thirty_fps_on_sixty_hz_pushes_every_thirtieth_second_exactly) {
    // The mode gives width, height, then the refresh rate as numerator and denominator, here 60/1.
    set_default_mode({320, 180, 60, 1});
    auto display = open_display(stream(30));
    ASSERT_TRUE(display);
    constexpr std::size_t pushes = 90;
    auto run = run_capture(*display, pushes);
    ASSERT_EQ(pushes, run.images.size());
    ASSERT_TRUE(run.images[0]->frame_timestamp.load());
    auto anchor = *run.images[0]->frame_timestamp.load();
    // The first push happens at its own frame's timestamp, and that moment anchors all later
    // targets.
    EXPECT_EQ(anchor, run.push_times[0]);
    for (std::size_t k = 1; k < pushes; ++k) {
      SCOPED_TRACE(k);
      // The desktop refreshes twice for each push, so a new picture is expected every time and no
      // push may be a repeat.
      EXPECT_TRUE(run.frames_captured[k]);
      // The timer waits in 100-ns units, so each push lands on its target cut to them.
      auto target_ns = static_cast<long long>(k) * 1'000'000'000 / 30;
      // Targets count from the anchor, not from the previous push, so rounding can't add up. For k
      // = 1 the target 33,333,333 ns is cut to 33,333,300; for k = 3 it is exactly 100,000,000.
      EXPECT_EQ(anchor + std::chrono::nanoseconds {target_ns / 100 * 100}, run.push_times[k]);
    }
  }

  TEST_F(capture_display, sixty_fps_on_a_59_94_hz_display_takes_the_display_rate) {
    set_default_mode({320, 180, 60000, 1001});
    // Capturing the log starts before the display opens, so lines written while opening and lines
    // written by the capture loop are both found.
    test_support::log_capture_t log;
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    constexpr std::size_t pushes = 240;
    auto run = run_capture(*display, pushes);
    ASSERT_EQ(pushes, run.images.size());
    EXPECT_TRUE(log.contains("Adjusted capture rate to 59.9401fps to better match display"));
    EXPECT_TRUE(log.contains("Display refresh rate [59.9401Hz]"));
    // Pushes that repeat an old picture are left out, since the test measures how many new frames
    // arrive.
    std::size_t frames = 0;
    for (auto captured : run.frames_captured) {
      frames += captured ? 1 : 0;
    }
    auto seconds = std::chrono::duration<double>(run.push_times.back() - run.push_times.front()).count();
    // The first frame starts the interval, so n frames span n - 1 periods. 240 frames over about
    // 3.987 s give 59.94 per second; one lost frame would give 59.69 and fall outside the
    // tolerance of 0.1.
    auto frames_per_second = (frames - 1) / seconds;
    RecordProperty("frames_per_second", fmt::format("{:.3f}", frames_per_second));
    EXPECT_NEAR(60000.0 / 1001, frames_per_second, 0.1);
  }

  TEST_F(capture_display, exact_client_rate_is_logged_with_its_fraction) {
    test_support::log_capture_t log;
    // The rate 5994 must be reported as the fraction 60000/1001, which prints as 59.9401, and not
    // as a plain 59.94.
    auto display = open_display(stream(60, 5994));
    ASSERT_TRUE(display);
    EXPECT_TRUE(log.contains("Requested frame rate [60000/1001 exactly 59.9401 fps]"));
    EXPECT_TRUE(log.contains("Desktop resolution [1920x1080]"));
    EXPECT_TRUE(log.contains("Desktop format [DXGI_FORMAT_B8G8R8A8_UNORM]"));
  }

  TEST_F(capture_display, size_or_format_change_reinitialises_and_the_next_display_follows) {
    struct case_t {
      const char *name;
      winsim::display::mode_t mode;
      const char *logged;
    };
    // Each case changes one property: the first the size, the second the pixel format at an
    // unchanged size. The expected log line therefore shows which comparison caused the
    // re-creation.
    const case_t cases[] = {
      {"larger", {2560, 1440}, "Capture size changed [1920x1080 -> 2560x1440]"},
      {"without alpha", {1920, 1080, 60, 1, winsim::display::format_b8g8r8x8_unorm}, "Capture format changed [DXGI_FORMAT_B8G8R8A8_UNORM -> DXGI_FORMAT_B8G8R8X8_UNORM]"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The previous case left its own mode behind, so the simulator is reset and the virtual
      // clock started again for every case.
      winsim::reset_all();
      winsim::clock::use_virtual(10s);
      test_support::log_capture_t log;
      auto display = open_display(stream(60));
      ASSERT_TRUE(display);
      EXPECT_EQ(2u, run_capture(*display, 2).images.size());
      EXPECT_TRUE(log.contains("Capture format [DXGI_FORMAT_B8G8R8A8_UNORM]"));
      winsim::display::set_mode(display1, c.mode);
      // Ten images are requested, but the loop has to return early with reinit once it meets the
      // changed desktop.
      EXPECT_EQ(capture_result_e::reinit, run_capture(*display, 10).status);
      EXPECT_TRUE(log.contains(c.logged));
      // The old display is let go before the next one opens, so the two don't hold the same output
      // together.
      display.reset();

      auto next = open_display(stream(60));
      ASSERT_TRUE(next);
      EXPECT_EQ(static_cast<int>(c.mode.width), next->width);
      EXPECT_EQ(static_cast<int>(c.mode.height), next->height);
      auto run = run_capture(*next, 2);
      ASSERT_EQ(2u, run.images.size());
      EXPECT_EQ(static_cast<int>(c.mode.width), run.images[1]->width);
    }
  }

  TEST_F(capture_display, unplugged_display_is_not_found) {
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    winsim::display::unplug(display1);
    EXPECT_EQ(capture_result_e::reinit, run_capture(*display, 3).status);
    // The log starts after the first display has ended, so the message can only come from the
    // attempt to open a new one.
    test_support::log_capture_t log;
    EXPECT_FALSE(open_display(stream(60)));
    EXPECT_TRUE(log.contains("Failed to locate an output device"));
  }

  TEST_F(capture_display, rotated_display_captures_in_its_unrotated_size) {
    // The mode holds the size as the user sees it, 1080x1920. The captured picture keeps the
    // panel's own 1920x1080, which is what the image checks below expect.
    set_default_mode({1080, 1920, 60, 1, winsim::display::format_b8g8r8a8_unorm, winsim::display::rotation_e::rotate90});
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    EXPECT_EQ(1080, display->width);
    EXPECT_EQ(1920, display->height);
    EXPECT_EQ(1920, display->unrotated_width);
    EXPECT_EQ(1080, display->unrotated_height);
    // Comparing a 1920x1080 frame with the 1080x1920 desktop would look like a size change and end
    // the run early, so several frames are requested.
    auto run = run_capture(*display, 5);
    EXPECT_EQ(capture_result_e::ok, run.status) << "no re-initialisation on every frame";
    ASSERT_EQ(5u, run.images.size());
    EXPECT_EQ(1920, run.images[4]->width);
    EXPECT_EQ(1080, run.images[4]->height);
  }

  TEST_F(capture_display, padded_staging_rows_give_images_of_that_pitch) {
    winsim::dxgi::set_staging_row_padding(256);
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    auto run = run_capture(*display, 2);
    ASSERT_EQ(2u, run.images.size());
    EXPECT_EQ(1920 * 4 + 256, run.images[1]->row_pitch);
    // Ignoring the 256 padding bytes would put this read at row 967, x 1482, instead of row 1000,
    // x 10. The colour therefore shows that the picture was written with the same pitch the image
    // reports.
    EXPECT_EQ(white, pixel_at(*run.images[1], 10, 1000));
  }

  TEST_F(capture_display, pointer_moves_before_any_desktop_frame_give_a_blank_image_with_the_pointer) {
    winsim::display::set_content(display1, winsim::display::content_e::still);
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    // Stands in for the loop's callback: it hands out a new image on each call, and true means
    // that one was available.
    auto pull = [&](std::shared_ptr<platf::img_t> &slot) {
      slot = display->new_img();
      return true;
    };
    std::shared_ptr<platf::img_t> img;
    // This takes the first desktop frame out of the way. It has to be released before the next
    // snapshot can acquire another.
    ASSERT_EQ(capture_result_e::ok, display->snapshot(pull, img, 100ms, true));
    ASSERT_EQ(capture_result_e::ok, display->release_snapshot());
    // As if that first frame had carried no picture: only the pointer moves next.
    display->capture_format = DXGI_FORMAT_UNKNOWN;
    winsim::display::set_pointer(display1, true, 50, 60, true);
    test_support::log_capture_t log;
    ASSERT_EQ(capture_result_e::ok, display->snapshot(pull, img, 100ms, true));
    EXPECT_TRUE(log.contains("Capture format is still unknown. Encoding a blank image"));
    // Blank means every byte is zero, alpha included, which keeps it distinct from the opaque
    // black 0xFF000000 of the pointer's rim.
    EXPECT_EQ(0u, pixel_at(*img, 10, 1000)) << "blank";
    EXPECT_EQ(black, pixel_at(*img, display->cursor.x, display->cursor.y + 5)) << "with the pointer";
  }

  TEST_F(capture_display, mouse_only_event_repeats_the_last_picture_with_the_moved_pointer) {
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    auto first = run_capture(*display, 1);
    // With the content still, later events carry pointer changes and no new picture.
    winsim::display::set_content(display1, winsim::display::content_e::still);
    auto square = square_left(*first.images[0]);
    auto pull = [&](std::shared_ptr<platf::img_t> &slot) {
      slot = display->new_img();
      return true;
    };
    std::shared_ptr<platf::img_t> img;
    ASSERT_EQ(capture_result_e::ok, display->release_snapshot());
    ASSERT_EQ(capture_result_e::ok, display->snapshot(pull, img, 100ms, false));
    // The slot received a new image, so a square at the old place was written by this very
    // snapshot from the picture kept earlier.
    EXPECT_EQ(square, square_left(*img));
  }

  TEST_F(capture_display, no_change_times_out_without_pulling) {
    winsim::display::set_content(display1, winsim::display::content_e::still);
    winsim::display::set_pointer(display1, true, 10, 10, false);
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    int pulls = 0;
    auto pull = [&](std::shared_ptr<platf::img_t> &slot) {
      ++pulls;
      slot = display->new_img();
      return true;
    };
    std::shared_ptr<platf::img_t> img;
    // A timeout of zero is enough because the first frame is already waiting when the display has
    // opened.
    ASSERT_EQ(capture_result_e::ok, display->snapshot(pull, img, 0ms, true));
    ASSERT_EQ(capture_result_e::ok, display->release_snapshot());
    EXPECT_EQ(capture_result_e::timeout, display->snapshot(pull, img, 200ms, true));
    // An image is pulled once there is something to put in it. The snapshot that timed out must
    // not have taken one, so the count stays at 1.
    EXPECT_EQ(1, pulls);
    auto refuse = [](std::shared_ptr<platf::img_t> &) {
      return false;
    };
    // The pointer has to produce an update again. Without one the snapshot would time out before
    // it reached the refusing callback.
    winsim::display::set_pointer(display1, true, 10, 10, true);
    EXPECT_EQ(capture_result_e::interrupted, display->snapshot(refuse, img, 200ms, true));
  }

  TEST_F(capture_display, blank_and_float_images) {
    auto display = open_display(stream(60));
    ASSERT_TRUE(display);
    auto img = display->new_img();
    ASSERT_EQ(0, display->blank_img(img.get()));
    EXPECT_EQ(1920 * 4, img->row_pitch);
    // The last pixel of the last row shows that blanking reaches the end of the buffer.
    EXPECT_EQ(0u, pixel_at(*img, 1919, 1079));
    // The image layout follows capture_format, so setting the field is enough to switch from 4 to
    // 8 bytes per pixel, four channels of 16 bits.
    display->capture_format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    auto wide = display->new_img();
    ASSERT_EQ(0, display->blank_img(wide.get()));
    EXPECT_EQ(8, wide->pixel_pitch);
    EXPECT_EQ(1920 * 8, wide->row_pitch);
    display->capture_format = DXGI_FORMAT_UNKNOWN;
    test_support::log_capture_t log;
    // The temporary image lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_EQ(-1, display->complete_img(display->new_img().get(), false));
    EXPECT_TRUE(log.contains("display_ram_t::complete_img() called with unknown capture format!"));
    EXPECT_TRUE(display->create_avcodec_device(platf::pixel_format_e::yuv420p));
    // A display in system memory offers a device for avcodec but gives null for the direct NVENC
    // path.
    EXPECT_FALSE(display->create_nvenc_device(platf::pixel_format_e::nv12));
  }
}  // namespace capture_test
