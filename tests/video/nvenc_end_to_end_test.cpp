/**
 * @file tests/video/nvenc_end_to_end_test.cpp
 * @brief The direct NVENC encoder end to end on an NVIDIA-shaped world: the
 *        probe picks it, and an encode session fed by GPU-memory capture
 *        posts the scripted runtime's bitstream of the rendered texture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/platform/windows/capture/display_vram_capture.h"
#include "src/platform/windows/capture/encode_device.h"
#include "src/platform/windows/capture/shaders.h"
#include "src/video/encode_loop.h"
#include "src/video/encoder.h"
#include "src/video/video.h"
#include "tests/support/display_session.h"
#include "tests/support/log_capture.h"
#include "winsim/core.h"
#include "winsim/cuda.h"
#include "winsim/display.h"
#include "winsim/dxgi.h"
#include "winsim/nvenc.h"

namespace {
  using namespace std::chrono_literals;

  constexpr std::uint32_t nvidia_vendor_id = 0x10DE;

  // The fixture builds the simulated NVIDIA machine for the test and undoes it afterwards. It
  // replaces process-wide state (the `config::video` settings, the mail hub, the probe results),
  // so whatever a test changes there has to be put back or cleared in `TearDown`.
  class nvenc_end_to_end: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      saved_video = config::video;
      saved_hub = mail::hub;
      mail::hub = std::make_shared<safe::mail_raw_t>();
      // `adapter` is a local copy, so these edits reach the simulated machine only through
      // `set_scene` below. That call has to come before the display code is initialised and
      // `displays` is built.
      auto adapter = winsim::display::default_adapter();
      adapter.description = u"NVIDIA GeForce RTX 4070";
      adapter.vendor_id = nvidia_vendor_id;
      // A small desktop keeps the substitute's CPU draws short.
      adapter.outputs[0].mode.width = 640;
      adapter.outputs[0].mode.height = 360;
      winsim::display::set_scene({adapter});
      winsim::nvenc::install();
      winsim::cuda::install();
      ASSERT_EQ(0, platf::dxgi::init());
      displays.emplace();
    }

    void TearDown() override {
      // The display session goes first, while the simulated scene it was built on still exists;
      // `reset_all` comes last.
      displays.reset();
      config::video = saved_video;
      mail::hub = saved_hub;
      // The probe leaves its result in globals. Clearing them keeps one test's choice of encoder
      // from being seen by the next.
      video::chosen_encoder = nullptr;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      video::last_probe_rfi_support = false;
      winsim::reset_all();
    }

    /** The next desktop image in GPU memory. */
    static std::shared_ptr<platf::img_t> capture_image(platf::dxgi::display_base_t &display) {
      std::shared_ptr<platf::img_t> image;
      auto status = display.snapshot(
        [&](std::shared_ptr<platf::img_t> &img) {
          // A fresh image is handed out per request, so a returned frame does not share its image
          // with an earlier one.
          img = display.new_img();
          return true;
        },
        image, 1000ms, true);
      // A fatal ASSERT cannot be used in a function that returns a value, so callers check the
      // returned pointer themselves.
      EXPECT_EQ(platf::capture_result_e::ok, status);
      display.release_snapshot();
      return image;
    }

    /** The bytes NVENC reads: those of the input texture registered last. */
    static std::vector<std::uint8_t> encoder_input() {
      // This reads a record of the latest registration, so it names the right texture as long as
      // no other session has registered one since.
      auto *texture = static_cast<ID3D11Texture2D *>(winsim::nvenc::last().registration.resourceToRegister);
      return winsim::dxgi::texture_bytes(texture);
    }

    std::optional<test_support::display_session_t> displays;
    config::video_t saved_video;
    safe::mail_t saved_hub;
    test_support::log_capture_t log;
  };

  TEST_F(nvenc_end_to_end, the_probe_chooses_nvenc_and_a_session_posts_its_bitstreams) {
    ASSERT_EQ(0, video::select_encoder());
    EXPECT_TRUE(log.contains("Found H.264 encoder: h264_nvenc [nvenc]"));
    ASSERT_EQ(&video::nvenc, video::chosen_encoder.load());
    EXPECT_TRUE(video::last_probe_rfi_support.load());

    // The stream has the size of the desktop set in `SetUp`, 640x360.
    const video::config_t config {640, 360, 60, 0, 5000, 1, 0, 1, 0, 0, 0, 0};
    // The cast yields null for any other kind of display, so the assertion below also proves that
    // GPU-memory capture was chosen.
    auto display = std::dynamic_pointer_cast<platf::dxgi::display_ddup_vram_t>(platf::display(platf::mem_type_e::dxgi, "", config));
    ASSERT_TRUE(display);
    auto device = video::create_encode_device(*display, video::nvenc, config);
    ASSERT_TRUE(device);
    // This pointer is borrowed from `device`, which is moved into the session below; it is used
    // only before that.
    auto *nvenc_device = dynamic_cast<platf::dxgi::d3d_nvenc_encode_device_t *>(device.get());
    ASSERT_TRUE(nvenc_device);
    EXPECT_TRUE(dynamic_cast<nvenc::nvenc_d3d11_native *>(nvenc_device->nvenc_d3d.get())) << "8-bit 4:2:0 is read by NVENC directly";
    auto session = video::create_encode_session(display.get(), video::nvenc, config, display->width, display->height, std::move(device));
    ASSERT_TRUE(session);

    safe::queue_t<video::packet_t> packets {30};
    for (std::int64_t frame_index = 1; frame_index <= 3; ++frame_index) {
      SCOPED_TRACE(frame_index);
      auto image = capture_image(*display);
      ASSERT_TRUE(image);
      ASSERT_EQ(0, session->convert(*image));
      // Frame 1 asks for an IDR frame, and `request_normal_frame` after the encode withdraws the
      // request, so frames 2 and 3 are expected to be ordinary ones.
      if (frame_index == 1) {
        session->request_idr_frame();
      }
      ASSERT_EQ(0, session->encode(frame_index, packets, nullptr, image->frame_timestamp.load()));
      session->request_normal_frame();

      // With a zero timeout the packet has to be queued by the time `encode` returns.
      auto packet = packets.pop(0ms);
      ASSERT_TRUE(packet);
      const bool idr = frame_index == 1;
      EXPECT_EQ(idr, packet->is_idr());
      EXPECT_EQ(frame_index, packet->frame_index());
      // The input texture is read before the next `convert` draws over it. The expected bytes are
      // computed from its content, the frame index and the IDR flag, so a mistake in any of the
      // three shows up as a mismatch.
      auto input = encoder_input();
      ASSERT_FALSE(input.empty());
      auto expected = winsim::nvenc::bitstream_for(input.data(), input.size(), static_cast<std::uint64_t>(frame_index), idr);
      EXPECT_EQ(expected, std::vector<std::uint8_t>(packet->data(), packet->data() + packet->data_size()));
    }
  }
}  // namespace
