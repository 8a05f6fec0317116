/**
 * @file tests/platform/windows/gpu/vram_capture_test.cpp
 * @brief GPU-memory capture on the substitute: image completion, the
 *        duplication snapshot's clean image / frame copy states with the
 *        pointer drawn on the GPU, placeholders, format and size changes,
 *        Windows.Graphics.Capture into GPU images and the codec gate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "src/config/config_video.h"
#include "src/core/host_clock.h"
#include "src/core/thread_safe.h"
#include "src/platform/windows/capture/display_vram_capture.h"
#include "src/platform/windows/capture/encode_device.h"
#include "src/platform/windows/capture/shaders.h"
#include "tests/platform/windows/gpu/gpu_world.h"
#include "tests/support/log_capture.h"
#include "winsim/clock.h"
#include "winsim/core.h"
#include "winsim/display.h"
#include "winsim/dxgi.h"
#include "winsim/wgc.h"

namespace {
  using namespace std::chrono_literals;
  using platf::capture_result_e;
  using platf::dxgi::img_d3d_t;

  const std::u16string display1 = u"\\\\.\\DISPLAY1";
  constexpr std::uint32_t e_outofmemory = 0x8007000E;

  /** One snapshot and its release, as the capture loop makes them. */
  struct snap_t {
    capture_result_e status {};
    std::shared_ptr<img_d3d_t> image;
    int pulls = 0;
  };

  /** What a pull hands out: a new image, a given one, or nothing. */
  struct pull_t {
    std::shared_ptr<platf::img_t> reuse;
    bool refuse = false;
  };

  // Takes one snapshot and releases it at once, whatever the status, so that the next call can
  // acquire again. `pull` decides what the display gets when it asks for an image; with the
  // default it gets a new one, and `pulls` records how often it asked.
  snap_t snap(platf::dxgi::display_base_t &display, bool cursor_visible, const pull_t &pull = {}) {
    snap_t result;
    std::shared_ptr<platf::img_t> out;
    result.status = display.snapshot(
      [&](std::shared_ptr<platf::img_t> &img) {
        ++result.pulls;
        if (pull.refuse) {
          // Refusing stands for a pool without a free image; the tests expect the snapshot to
          // report `interrupted` for it.
          return false;
        }
        img = pull.reuse ? pull.reuse : display.new_img();
        return true;
      },
      out, 100ms, cursor_visible);
    display.release_snapshot();
    // The static cast relies on the display handing out img_d3d_t images. On a timeout `out` is
    // empty and stays empty through the cast.
    result.image = std::static_pointer_cast<img_d3d_t>(out);
    return result;
  }

  /** The image's 32-bit pixels, row after row. */
  std::vector<std::uint32_t> pixels(const img_d3d_t &img) {
    auto bytes = winsim::dxgi::texture_bytes(img.texture.get());
    // The pitch is derived from the byte count, because a texture row may be longer than its
    // pixels: 8294400 bytes over 1080 rows give 7680 bytes a row. Copying width * 4 bytes per row
    // drops such padding. The image must have 4 bytes per pixel and a height above zero.
    const auto row_pitch = bytes.size() / static_cast<std::size_t>(img.height);
    std::vector<std::uint32_t> result(static_cast<std::size_t>(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
      std::memcpy(&result[static_cast<std::size_t>(y) * img.width], bytes.data() + y * row_pitch, static_cast<std::size_t>(img.width) * 4);
    }
    return result;
  }

  /** The smallest rectangle around every pixel where `a` and `b` differ; width 0 when none. */
  struct box_t {
    int left = 0, top = 0, width = 0, height = 0;
  };

  // Both vectors must have the same size and row width. The scan runs row after row, so the first
  // difference fixes `top` and the latest one sets `bottom`, while `left` and `right` need a
  // minimum and maximum. At width 1920, index 1930 is x = 10, y = 1; if it is the only difference,
  // the box is {10, 1, 1, 1}.
  box_t difference(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b, int image_width) {
    int left = image_width, top = -1, right = -1, bottom = -1;
    for (std::size_t index = 0; index < a.size(); ++index) {
      if (a[index] == b[index]) {
        continue;
      }
      const int x = static_cast<int>(index % image_width);
      const int y = static_cast<int>(index / image_width);
      left = std::min(left, x);
      right = std::max(right, x);
      top = top < 0 ? y : top;
      bottom = y;
    }
    // `right` keeps its start value of -1 when the pictures are equal, and x is not negative
    // otherwise.
    if (right < 0) {
      return {};
    }
    return {left, top, right - left + 1, bottom - top + 1};
  }

  /** Frame copies: textures of the capture format that are neither bound nor shared. */
  int frame_copies_created() {
    // The record lists creations, not live textures, so the count does not fall when a copy is
    // released. That is what lets a test tell a reused spare from a second copy. The width test
    // limits the count to textures as wide as the 1920 pixel desktop.
    auto textures = winsim::dxgi::recorded().textures_created;
    return static_cast<int>(std::count_if(textures.begin(), textures.end(), [](const auto &texture) {
      return texture.bind_flags == 0 && texture.misc_flags == 0 && texture.usage == D3D11_USAGE_DEFAULT && texture.width == 1920;
    }));
  }

  /** An encode device of a GPU-memory display converting into a 320x180 NV12 texture of its own. */
  struct encoder_output_t {
    // GoogleTest's fatal ASSERT macros cannot be used in a constructor. A wrong device type is
    // therefore reported with ADD_FAILURE, and `converter` stays null, which convert() checks.
    explicit encoder_output_t(platf::display_t &display) {
      device = display.create_avcodec_device(platf::pixel_format_e::nv12);
      auto *d3d_device = dynamic_cast<platf::dxgi::d3d_avcodec_encode_device_t *>(device.get());
      if (!d3d_device) {
        ADD_FAILURE() << "no GPU encode device";
        return;
      }
      converter = &d3d_device->converter;
      D3D11_TEXTURE2D_DESC desc {};
      desc.Width = 320;
      desc.Height = 180;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = DXGI_FORMAT_NV12;
      desc.SampleDesc.Count = 1;
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      ID3D11Texture2D *output_p = nullptr;
      // The output has to come from the encoder's own Direct3D device, since a texture can be used
      // directly just by the device that created it.
      EXPECT_EQ(S_OK, converter->encoder_device->CreateTexture2D(&desc, nullptr, &output_p));
      output.reset(output_p);
      EXPECT_EQ(0, converter->init_output(output.get(), 320, 180));
    }

    /** The output's bytes after converting `img`; empty when the conversion failed. */
    std::vector<std::uint8_t> convert(platf::img_t &img) {
      // The null check comes first, so a failed constructor yields an empty vector here instead of
      // a crash.
      if (!converter || device->convert(img) != 0) {
        return {};
      }
      return winsim::dxgi::texture_bytes(output.get());
    }

    // `converter` points into `device` and owns nothing. Members are destroyed in reverse order,
    // so the output texture goes before the device that converts into it.
    std::unique_ptr<platf::avcodec_encode_device_t> device;
    platf::dxgi::d3d_convert_device_t *converter = nullptr;
    platf::dxgi::texture2d_t output;
  };

  class gpu_vram: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      // Virtual time makes timestamps exact, so the tests can compare them for equality. The host
      // clock must read the same source, otherwise host timeouts and the substitute's frames would
      // run on different clocks.
      winsim::clock::use_virtual(10s);
      host_clock::set_source(&winsim::clock::steady_now);
      saved_video = config::video;
      // Fills the process-wide shader blobs before a test opens a display or an encode device.
      ASSERT_EQ(0, platf::dxgi::init());
    }

    void TearDown() override {
      // Producer threads have to finish before the clock source and the simulated desktop are
      // taken away beneath them.
      EXPECT_TRUE(winsim::wgc::wait_for_producers(5s));
      // The tests overwrite the global capture setting, so the saved copy is put back for other
      // suites.
      config::video = saved_video;
      host_clock::set_source(nullptr);
      winsim::reset_all();
    }

    static std::shared_ptr<platf::dxgi::display_ddup_vram_t> open_duplication() {
      // The setting must be in place before platf::display() picks a backend. If another kind of
      // display comes back, the cast gives null, which is why each caller asserts the result
      // first.
      config::video.capture = "ddx";
      return std::dynamic_pointer_cast<platf::dxgi::display_ddup_vram_t>(platf::display(platf::mem_type_e::dxgi, "", gpu_test::stream_request()));
    }

    /** A desktop that shows one still picture, with the pointer moving or not. */
    static void still_desktop(bool pointer_moves) {
      ASSERT_TRUE(winsim::display::set_content(display1, winsim::display::content_e::still));
      ASSERT_TRUE(winsim::display::set_pointer(display1, true, 100, 100, pointer_moves));
    }

    config::video_t saved_video;
    test_support::log_capture_t log;
  };

  TEST_F(gpu_vram, images_complete_as_placeholders_before_the_format_is_known) {
    auto display = open_duplication();
    ASSERT_TRUE(display);
    auto first = std::static_pointer_cast<img_d3d_t>(display->new_img());
    auto second = std::static_pointer_cast<img_d3d_t>(display->new_img());
    EXPECT_EQ(first->image_id + 1, second->image_id);
    EXPECT_TRUE(first->never_written);
    EXPECT_FALSE(first->texture);

    // A real image needs the capture format, which no snapshot has supplied yet. The call must
    // fail without leaving a half-made texture behind.
    EXPECT_EQ(-1, display->complete_img(first.get(), false));
    EXPECT_TRUE(log.contains("display_vram_t::complete_img() called with unknown capture format!"));
    EXPECT_FALSE(first->texture);

    // A placeholder does not depend on the capture format: it gets a BGRA texture with 4 bytes per
    // pixel, so a row takes 1920 * 4 = 7680 bytes.
    ASSERT_EQ(0, display->blank_img(first.get()));
    EXPECT_TRUE(first->is_placeholder);
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, first->texture_format);
    EXPECT_EQ(4, first->pixel_pitch);
    EXPECT_EQ(1920 * 4, first->row_pitch);
    EXPECT_NE(nullptr, first->shared_handle);
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(first->texture.get()), first->data);
    auto *placeholder_texture = first->texture.get();
    // Completing an image that is already of the wanted kind must be a no-op, or a pool image
    // would get a new texture on each use.
    ASSERT_EQ(0, display->blank_img(first.get()));
    EXPECT_EQ(placeholder_texture, first->texture.get()) << "same kind, same texture";
    EXPECT_EQ(-1, display->complete_img(first.get(), false)) << "a placeholder does not become real before the format is known";

    // The first successful snapshot tells the display its capture format, and from here on the
    // same image can be turned into a real one.
    ASSERT_EQ(capture_result_e::ok, snap(*display, false).status);
    ASSERT_EQ(0, display->complete_img(first.get(), false));
    EXPECT_FALSE(first->is_placeholder);
    EXPECT_TRUE(first->never_written) << "completing is not writing";
  }

  TEST_F(gpu_vram, a_failed_completion_leaves_the_image_incomplete) {
    auto display = open_duplication();
    ASSERT_TRUE(display);
    struct case_t {
      const char *function;
      const char *message;
    };
    // The cases break completion at three successive resources: the texture, its render target
    // view and the shared handle. A later failure must also undo what the earlier steps made, so
    // the checks after each case are the same.
    const case_t cases[] = {
      {"CreateTexture2D", "Failed to create img buf texture [0x8007000E]"},
      {"CreateRenderTargetView", "Failed to create render target view [0x8007000E]"},
      {"CreateSharedHandle", "Failed to create shared texture handle [0x8007000E]"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      auto img = std::static_pointer_cast<img_d3d_t>(display->new_img());
      // The armed failure is used up by the first blank_img(), so the second call on the same
      // image runs normally and shows that no leftover state blocks a retry.
      winsim::fail_next(c.function, e_outofmemory);
      EXPECT_EQ(-1, display->blank_img(img.get()));
      EXPECT_TRUE(log.contains(c.message));
      EXPECT_FALSE(img->texture);
      EXPECT_EQ(nullptr, img->data);
      EXPECT_EQ(nullptr, img->shared_handle);
      EXPECT_EQ(0, display->blank_img(img.get())) << "the next use completes it";
    }
  }

  TEST_F(gpu_vram, a_frame_without_change_times_out_and_delivers_nothing) {
    // With a still picture and a resting pointer, the first snapshot takes the one desktop image
    // there is. The second has nothing to wait for and must not ask for a pool image.
    still_desktop(false);
    auto display = open_duplication();
    ASSERT_TRUE(display);
    ASSERT_EQ(capture_result_e::ok, snap(*display, true).status);
    auto quiet = snap(*display, true);
    EXPECT_EQ(capture_result_e::timeout, quiet.status);
    EXPECT_EQ(0, quiet.pulls);
    EXPECT_FALSE(quiet.image);
  }

  TEST_F(gpu_vram, pointer_moves_redeliver_the_clean_image_or_draw_on_a_fresh_copy) {
    still_desktop(true);
    auto display = open_duplication();
    ASSERT_TRUE(display);

    // The pointer is hidden here, so the desktop goes straight into the pulled image, and the
    // display keeps that image as its clean state.
    auto first = snap(*display, false);
    ASSERT_EQ(capture_result_e::ok, first.status);
    EXPECT_TRUE(log.contains("Capture format [DXGI_FORMAT_B8G8R8A8_UNORM]"));
    EXPECT_FALSE(first.image->never_written);
    const auto clean = pixels(*first.image);
    const auto first_time = first.image->frame_timestamp.load();
    ASSERT_TRUE(first_time);

    // Only the pointer moved and it is not drawn, so the same shared image goes out again with a
    // new timestamp and without a pull.
    auto moved = snap(*display, false);
    ASSERT_EQ(capture_result_e::ok, moved.status);
    EXPECT_EQ(0, moved.pulls) << "no copy for a pointer that is not drawn";
    EXPECT_EQ(first.image, moved.image);
    ASSERT_TRUE(moved.image->frame_timestamp.load());
    // The step is one 60 Hz period cut to whole nanoseconds: 1000000000 / 60 = 16666666.
    EXPECT_EQ(*first_time + 16666666ns, *moved.image->frame_timestamp.load()) << "stamped with the pointer update one refresh later";

    // Drawing into the kept image would spoil it for whoever still holds it. The desktop is first
    // saved as a frame copy, then a pulled image receives that copy plus the pointer.
    auto drawn = snap(*display, true);
    ASSERT_EQ(capture_result_e::ok, drawn.status);
    EXPECT_EQ(1, drawn.pulls);
    EXPECT_NE(first.image, drawn.image);
    auto pointer = difference(clean, pixels(*drawn.image), 1920);
    EXPECT_GT(pointer.width, 0);
    EXPECT_LE(pointer.width, 16);
    EXPECT_LE(pointer.height, 24);
    EXPECT_EQ(clean, pixels(*first.image)) << "the clean image never gets the pointer";
    EXPECT_EQ(1, frame_copies_created());

    // The pointer travels while time advances. A left edge at least 40 pixels further on proves
    // the move, and a width of at most 16 proves that no second pointer remains at the old place,
    // since the box would then span both.
    winsim::clock::advance(200ms);
    auto drawn_later = snap(*display, true);
    ASSERT_EQ(capture_result_e::ok, drawn_later.status);
    auto pointer_later = difference(clean, pixels(*drawn_later.image), 1920);
    EXPECT_GE(pointer_later.left, pointer.left + 40) << "drawn at its new place only";
    EXPECT_LE(pointer_later.width, 16);

    // The state now holds a frame copy rather than an image that can be delivered, so hiding the
    // pointer costs one pull to turn the copy back into a clean image.
    auto hidden = snap(*display, false);
    ASSERT_EQ(capture_result_e::ok, hidden.status);
    EXPECT_EQ(1, hidden.pulls);
    EXPECT_EQ(clean, pixels(*hidden.image));
    EXPECT_TRUE(display->spare_frame_copy) << "the frame copy is kept aside";

    // Showing the pointer again needs a frame copy. The creation count staying at 1 shows that the
    // spare was taken instead of a new texture.
    ASSERT_EQ(capture_result_e::ok, snap(*display, true).status);
    EXPECT_EQ(1, frame_copies_created()) << "the spare is reused";

    ASSERT_EQ(capture_result_e::ok, snap(*display, false).status);
    EXPECT_TRUE(display->spare_frame_copy);
    // The spare's age is checked during a snapshot, so passing 10 seconds is not enough by itself;
    // another snapshot has to follow.
    winsim::clock::advance(11s);
    ASSERT_EQ(capture_result_e::ok, snap(*display, false).status);
    EXPECT_FALSE(display->spare_frame_copy) << "released after 10 s unused";
  }

  TEST_F(gpu_vram, placeholders_carry_only_the_pointer_and_are_cleared_when_reused) {
    still_desktop(true);
    auto display = open_duplication();
    ASSERT_TRUE(display);
    // The first desktop image arrives while no image can be had: nothing is kept.
    ASSERT_EQ(capture_result_e::interrupted, snap(*display, false, {nullptr, true}).status);

    auto placeholder = snap(*display, true);
    ASSERT_EQ(capture_result_e::ok, placeholder.status);
    EXPECT_TRUE(placeholder.image->is_placeholder);
    EXPECT_FALSE(placeholder.image->never_written);
    // All four channels are zero, alpha included, so the comparisons also catch a clear to opaque
    // black.
    const std::vector<std::uint32_t> black(1920 * 1080, 0);
    auto pointer = difference(black, pixels(*placeholder.image), 1920);
    EXPECT_GT(pointer.width, 0);
    EXPECT_LE(pointer.width, 16);

    winsim::clock::advance(200ms);
    // The reused image still carries the pointer of the previous snapshot. Without a clear before
    // drawing, the difference box would reach from the old place to the new one.
    auto reused = snap(*display, true, {placeholder.image});
    ASSERT_EQ(capture_result_e::ok, reused.status);
    EXPECT_EQ(placeholder.image, reused.image);
    auto pointer_later = difference(black, pixels(*reused.image), 1920);
    EXPECT_GE(pointer_later.left, pointer.left + 40);
    EXPECT_LE(pointer_later.width, 16) << "the old pointer was cleared";

    // A hidden pointer must leave no trace either: the image has to be cleared although nothing is
    // drawn on it afterwards.
    auto without_pointer = snap(*display, false, {placeholder.image});
    ASSERT_EQ(capture_result_e::ok, without_pointer.status);
    EXPECT_EQ(black, pixels(*without_pointer.image));
  }

  TEST_F(gpu_vram, an_image_turned_from_placeholder_into_a_desktop_image_converts_to_the_desktop) {
    still_desktop(true);
    auto display = open_duplication();
    ASSERT_TRUE(display);
    // The first desktop image sets the format while no image can be had: placeholders follow.
    ASSERT_EQ(capture_result_e::interrupted, snap(*display, false, {nullptr, true}).status);
    auto placeholder = snap(*display, true);
    ASSERT_EQ(capture_result_e::ok, placeholder.status);
    ASSERT_TRUE(placeholder.image->is_placeholder);
    // This encoder must convert the placeholder first. Only then does it hold an opened texture
    // that goes out of date when the pool image is completed again.
    encoder_output_t encoder {*display};
    const auto placeholder_output = encoder.convert(*placeholder.image);
    ASSERT_FALSE(placeholder_output.empty());

    // The next desktop image lands in the same pool image, which gets a texture of the capture format.
    ASSERT_TRUE(winsim::display::set_content(display1, winsim::display::content_e::test_picture));
    auto desktop = snap(*display, false, {placeholder.image});
    ASSERT_EQ(capture_result_e::ok, desktop.status);
    ASSERT_EQ(placeholder.image, desktop.image);
    ASSERT_FALSE(desktop.image->is_placeholder);

    // The fresh encoder has not seen the placeholder, so its output serves as the reference for
    // what the older one must produce.
    encoder_output_t fresh_encoder {*display};
    const auto desktop_output = fresh_encoder.convert(*desktop.image);
    ASSERT_FALSE(desktop_output.empty());
    ASSERT_NE(placeholder_output, desktop_output);
    // The pool image kept its identity but got another texture. The older encoder has to notice
    // this and open the new texture; reading the old one would give the placeholder's picture.
    EXPECT_EQ(desktop_output, encoder.convert(*desktop.image)) << "the encoder that opened the placeholder still reads its texture";
    // One entry means that the placeholder's entry was replaced, not joined by a second one that
    // would keep the old texture open.
    EXPECT_EQ(1u, encoder.converter->image_contexts.size()) << "what was opened of the placeholder is let go";
  }

  TEST_F(gpu_vram, another_desktop_format_reinitialises) {
    auto display = open_duplication();
    ASSERT_TRUE(display);
    ASSERT_EQ(capture_result_e::ok, snap(*display, true).status);
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, display->capture_format.load());

    // The mode is copied and only its format changed, so size and rotation cannot be the reason
    // for the reinitialisation.
    auto mode = winsim::display::find_output(display1)->mode;
    mode.format = winsim::display::format_r16g16b16a16_float;
    ASSERT_TRUE(winsim::display::set_mode(display1, mode));
    // Images and frame copies are made for one format, so the display asks to be reopened instead
    // of converting between formats.
    EXPECT_EQ(capture_result_e::reinit, snap(*display, true).status);
    EXPECT_TRUE(log.contains("Capture format changed [DXGI_FORMAT_B8G8R8A8_UNORM -> DXGI_FORMAT_R16G16B16A16_FLOAT]"));
  }

  TEST_F(gpu_vram, rotated_displays_deliver_images_of_the_unrotated_size) {
    auto adapter = winsim::display::default_adapter();
    // The rotation is set before the display opens. The desktop appears as 1920x1080, while the
    // duplicated surface is the panel's own 1080x1920, and images follow the surface.
    adapter.outputs[0].mode.rotation = winsim::display::rotation_e::rotate90;
    winsim::display::set_scene({adapter});
    auto display = open_duplication();
    ASSERT_TRUE(display);
    auto first = snap(*display, true);
    ASSERT_EQ(capture_result_e::ok, first.status);
    EXPECT_EQ(1080, first.image->width);
    EXPECT_EQ(1920, first.image->height);
    EXPECT_EQ(display->unrotated_width, first.image->width);
    // A second snapshot checks that the surface size is not mistaken for a size change, which
    // would end in `reinit`.
    EXPECT_EQ(capture_result_e::ok, snap(*display, true).status);
  }

  TEST_F(gpu_vram, the_gate_offers_the_capture_gpu_vendors_encoders) {
    struct case_t {
      std::uint32_t vendor_id;
      const char *encoder;
      bool offered;
    };
    // The same encoder name appears under two vendors: h264_nvenc is offered for 0x10DE and
    // refused for 0x8086. The last case has a vendor the gate does not know; it still offers
    // libx264 and logs the ID as eight hexadecimal digits.
    const case_t cases[] = {
      {0x10DE, "h264_nvenc", true},
      {0x10DE, "hevc_amf", false},
      {0x8086, "hevc_qsv", true},
      {0x8086, "h264_nvenc", false},
      {0x1414, "libx264", true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.encoder);
      // Each case installs its scene before opening a display, because the vendor comes from the
      // adapter that display captures on.
      auto adapter = winsim::display::default_adapter();
      adapter.vendor_id = c.vendor_id;
      winsim::display::set_scene({adapter});
      auto display = open_duplication();
      ASSERT_TRUE(display);
      EXPECT_EQ(c.offered, display->supports_codec(c.encoder, gpu_test::stream_request()));
    }
    EXPECT_TRUE(log.contains("Unknown GPU vendor ID: 00001414"));
  }

  // Windows.Graphics.Capture into GPU images, frames delivered on request.

  std::shared_ptr<platf::dxgi::display_wgc_vram_t> open_graphics_capture() {
    // As with duplication, the setting has to be written before platf::display() runs, and a
    // display of another kind becomes null in the cast.
    config::video.capture = "wgc";
    return std::dynamic_pointer_cast<platf::dxgi::display_wgc_vram_t>(platf::display(platf::mem_type_e::dxgi, "", gpu_test::stream_request()));
  }

  TEST_F(gpu_vram, graphics_capture_delivers_the_newest_frame) {
    auto display = open_graphics_capture();
    ASSERT_TRUE(display);
    // Two frames wait, 50 ms apart. The snapshot must return the second and drop the first, so a
    // later snapshot finds nothing and times out.
    winsim::wgc::deliver_frames(1);
    winsim::clock::advance(50ms);
    winsim::wgc::deliver_frames(1);
    const auto newest_time = winsim::clock::steady_now();

    auto taken = snap(*display, true);
    ASSERT_EQ(capture_result_e::ok, taken.status);
    EXPECT_FALSE(taken.image->never_written);
    ASSERT_TRUE(taken.image->frame_timestamp.load());
    EXPECT_EQ(newest_time, *taken.image->frame_timestamp.load());
    // The index is row 1000, column 10: 1000 * 1920 + 10 = 1920010.
    EXPECT_EQ(0xFFFFFFFFu, pixels(*taken.image)[1000 * 1920 + 10]) << "the white bar of the desktop";
    EXPECT_EQ(capture_result_e::timeout, snap(*display, true).status) << "each frame once";
  }

  TEST_F(gpu_vram, graphics_capture_marks_an_image_written_only_once_it_holds_a_frame) {
    auto display = open_graphics_capture();
    ASSERT_TRUE(display);
    // One image passes through both failures. The first leaves it without a texture; in the second
    // round the texture is made and the lock fails, which is the case where an image looks
    // complete but holds no frame.
    auto img = display->new_img();
    struct case_t {
      const char *function;
      const char *message;
    };
    const case_t cases[] = {
      {"CreateTexture2D", "Failed to create img buf texture"},
      {"AcquireSync", "Failed to lock capture texture"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      // A frame is delivered in each round, so that the snapshot has something to copy and reaches
      // the call that is armed to fail.
      winsim::wgc::deliver_frames(1);
      winsim::fail_next(c.function, e_outofmemory);
      EXPECT_EQ(capture_result_e::error, snap(*display, true, {img}).status);
      EXPECT_TRUE(log.contains(c.message));
      EXPECT_TRUE(static_cast<img_d3d_t &>(*img).never_written) << "an image without the frame is not converted";
    }
    winsim::wgc::deliver_frames(1);
    ASSERT_EQ(capture_result_e::ok, snap(*display, true, {img}).status);
    EXPECT_FALSE(static_cast<img_d3d_t &>(*img).never_written);
  }

  // The capture thread writes images while an encode thread converts them.

  TEST_F(gpu_vram, a_clean_image_delivered_again_is_restamped_while_an_encoder_reads_its_time) {
    still_desktop(true);
    auto display = open_duplication();
    ASSERT_TRUE(display);
    auto first = snap(*display, false);
    ASSERT_EQ(capture_result_e::ok, first.status);
    const auto first_time = first.image->frame_timestamp.load();
    ASSERT_TRUE(first_time);

    // An encode thread took the image and reads its capture time while the
    // capture thread delivers the same image again for a pointer move.
    std::optional<std::chrono::steady_clock::time_point> read_time;
    // The thread reads through `first`, whose pointer is not changed while it runs; the timestamp
    // inside the image is the one value both threads touch.
    std::thread encoder {[&] {
      read_time = first.image->frame_timestamp.load();
    }};
    auto again = snap(*display, false);
    encoder.join();
    ASSERT_EQ(capture_result_e::ok, again.status);
    ASSERT_EQ(first.image, again.image);
    const auto second_time = again.image->frame_timestamp.load();
    ASSERT_TRUE(second_time);
    // Either order of the two threads is right. The read may give the old or the new time, but not
    // a mixture of both or an empty value.
    EXPECT_TRUE(read_time == first_time || read_time == second_time);
  }

  TEST_F(gpu_vram, capture_and_conversion_threads_meet_only_under_the_keyed_mutex) {
    // Two real threads wait for each other here, and virtual time would not pass by itself during
    // those waits.
    winsim::clock::use_real();
    host_clock::set_source(nullptr);
    // A small desktop keeps the substitute's CPU draws short.
    auto adapter = winsim::display::default_adapter();
    adapter.outputs[0].mode.width = 640;
    adapter.outputs[0].mode.height = 360;
    winsim::display::set_scene({adapter});
    auto display = open_duplication();
    ASSERT_TRUE(display);
    // The encode device is set up by hand instead of through encoder_output_t, so that a failed
    // step can end the test before a thread is started.
    auto device = display->create_avcodec_device(platf::pixel_format_e::nv12);
    auto *d3d_device = dynamic_cast<platf::dxgi::d3d_avcodec_encode_device_t *>(device.get());
    ASSERT_TRUE(d3d_device);
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = 320;
    desc.Height = 180;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    ID3D11Texture2D *output_p = nullptr;
    ASSERT_EQ(S_OK, d3d_device->converter.encoder_device->CreateTexture2D(&desc, nullptr, &output_p));
    platf::dxgi::texture2d_t output {output_p};
    ASSERT_EQ(0, d3d_device->converter.init_output(output.get(), 320, 180));

    // A pool of three images the capture loop cycles through while they are converted.
    std::vector<std::shared_ptr<platf::img_t>> pool {display->new_img(), display->new_img(), display->new_img()};
    constexpr int frames = 8;
    // Eight images are pushed at most and there is room for nine, so the queue does not overflow
    // even when the converter is slow or has stopped.
    safe::queue_t<std::shared_ptr<platf::img_t>> captured {frames + 1};
    std::thread capture_thread {[&] {
      // Only the capture thread reads and writes `pushed`, so a plain int is enough.
      int pushed = 0;
      std::atomic<bool> cursor {true};
      display->capture(
        [&](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
          // Calls without a captured frame are not counted or queued, but they still return
          // whether capture should go on.
          if (frame_captured) {
            captured.push(std::move(img));
            ++pushed;
          }
          // Returning false after the eighth image ends capture(), and with it the thread.
          return pushed < frames;
        },
        [&](std::shared_ptr<platf::img_t> &img) {
          // The index grows with each push, so the pool is used in the order 0, 1, 2, 0, 1, 2, 0,
          // 1. With 8 frames and 3 images, an image is written again while its earlier delivery
          // may still be queued or converting, which is the overlap under test.
          img = pool[static_cast<std::size_t>(pushed) % pool.size()];
          return true;
        },
        &cursor);
    }};
    int converted = 0;
    for (; converted < frames; ++converted) {
      auto img = captured.pop(5s);
      // A timeout or a failed conversion leaves the loop instead of asserting, because returning
      // with an unjoined std::thread would terminate the process. The count is checked after the
      // join.
      if (!img || device->convert(*img) != 0) {
        break;
      }
    }
    capture_thread.join();
    EXPECT_EQ(frames, converted);
    EXPECT_FALSE(d3d_device->converter.image_contexts.empty()) << "written images were converted";
  }
}  // namespace
