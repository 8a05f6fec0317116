/**
 * @file tests/video/nvenc_session_test.cpp
 * @brief The NVENC encode session as the encode loop drives it, and the
 *        detached teardown of encode sessions.
 */
#include "tests/video/nvenc_world.h"

#include <atomic>
#include <future>
#include <memory>

#include "src/config/config_video.h"
#include "src/core/threads.h"
#include "src/video/detached_teardown.h"
#include "src/video/direct_nvenc/nvenc_utils.h"
#include "src/video/encode_loop.h"
#include "src/video/nvenc_session.h"

namespace {
  using namespace nvenc_test;
  using namespace std::chrono_literals;

  /** An NVENC encode device as the GPU display makes it: the native encoder on the device, converting by copying the image's rows. */
  struct test_nvenc_device_t: platf::nvenc_encode_device_t {
    // The base class's `nvenc` is a plain pointer to the encoder that `encoder` owns.
    // `GetImmediateContext` adds a reference, which the destructor gives back.
    explicit test_nvenc_device_t(ID3D11Device *d3d_device, bool *destroyed):
        encoder {std::make_unique<nvenc::nvenc_d3d11_native>(d3d_device)},
        destroyed_ {destroyed} {
      nvenc = encoder.get();
      d3d_device->GetImmediateContext(&context);
    }

    // The flag belongs to the test and has to outlive the device; it is how a test sees that the
    // device is gone.
    ~test_nvenc_device_t() override {
      context->Release();
      *destroyed_ = true;
    }

    int convert(platf::img_t &img) override {
      // The rows go straight into the encoder's own input texture, so the next encode reads this
      // image. `row_pitch` is the distance in bytes between source rows.
      context->UpdateSubresource(encoder->input_texture(), 0, nullptr, img.data, static_cast<UINT>(img.row_pitch), 0);
      return 0;
    }

    bool init_encoder(const video::config_t &client_config, const video::stream_colorspace_t &stream_colorspace) override {
      // Settings are read from the global configuration when the session opens, not when the
      // device is made. The input format is fixed to NV12, which is why `nvidia_display_t` refuses
      // pixel formats that map to another one.
      return encoder->open_session(nvenc::settings_from_config(config::video), client_config, nvenc::colorspace_to_vui(stream_colorspace), NV_ENC_BUFFER_FORMAT_NV12);
    }

    std::unique_ptr<nvenc::nvenc_d3d11_native> encoder;
    ID3D11DeviceContext *context = nullptr;
    bool *destroyed_;
  };

  // `pixels` owns the memory, but `data` has to be pointed at it by hand, and again after anything
  // that reallocates the vector.
  struct plain_img_t: platf::img_t {
    std::vector<std::uint8_t> pixels;
  };

  class nvenc_session: public nvenc_world {
  protected:
    // Makes a session without a display, on a device built directly on the fixture's Direct3D
    // device. `this->device` is spelled out because the local `device` hides the member. The
    // colour space has to be set before the device is moved away.
    std::unique_ptr<video::encode_session_t> create(const video::config_t &config = stream()) {
      auto device = std::make_unique<test_nvenc_device_t>(this->device, &device_destroyed);
      device->colorspace = {video::color_standard_e::rec709, false, 8};
      return video::create_encode_session(nullptr, video::nvenc, config, 1920, 1080, std::move(device));
    }

    /** Encodes the session's input as `frame_index` and takes the posted packet. */
    video::packet_t encode(video::encode_session_t &session, std::int64_t frame_index, std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt) {
      // A failed encode is reported but does not stop the test here, so callers that need the
      // packet check it before use. The zero timeout relies on the packet being posted before
      // `encode` returns.
      EXPECT_EQ(0, session.encode(frame_index, packets, &channel, captured));
      return packets.pop(0ms);
    }

    bool device_destroyed = false;
    safe::queue_t<video::packet_t> packets;
    // Only the address matters: it is passed as the opaque session reference and expected back in
    // `session_ref`.
    int channel = 0;
  };

  TEST_F(nvenc_session, posts_generic_frames_with_the_encoder_flags_the_session_and_the_capture_time) {
    auto session = create();
    ASSERT_TRUE(session);
    ASSERT_NE(nullptr, dynamic_cast<video::nvenc_encode_session_t *>(session.get()));

    plain_img_t image;
    image.pixels.assign(1920 * 1080, 0x5a);
    image.data = image.pixels.data();
    image.row_pitch = 1920;
    ASSERT_EQ(0, session->convert(image));

    const auto captured = std::chrono::steady_clock::now();
    auto packet = encode(*session, 1, captured);
    ASSERT_TRUE(packet);
    // No IDR frame was requested; the first frame of a session is one anyway.
    EXPECT_TRUE(packet->is_idr());
    EXPECT_EQ(1, packet->frame_index());
    EXPECT_EQ(&channel, packet->session_ref);
    EXPECT_EQ(captured, packet->capture_time);
    EXPECT_EQ(nullptr, packet->replacements);
    EXPECT_FALSE(packet->first_after_invalidation);

    // No capture time is given this time, so the packet must carry none rather than the one from
    // frame 1.
    packet = encode(*session, 2);
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->is_idr());
    EXPECT_FALSE(packet->capture_time);
    // The scripted runtime starts an ordinary frame with these three bytes. The length is given
    // because packet data is not a terminated string.
    EXPECT_EQ("NVP", std::string(reinterpret_cast<const char *>(packet->data()), 3));

    // The session owns the device, so dropping the session must destroy it.
    session.reset();
    EXPECT_TRUE(device_destroyed);
  }

  TEST_F(nvenc_session, idr_requests_and_failed_invalidations_force_one_idr_frame) {
    auto session = create();
    ASSERT_TRUE(session);
    // `idr_forced` is not reached through the general session interface, hence the downcast; the
    // test above checks that the type is right.
    auto &nvenc_session = static_cast<video::nvenc_encode_session_t &>(*session);
    // The opening IDR frame is used up here, so later IDR frames can come only from the requests
    // under test.
    encode(*session, 1);

    session->request_idr_frame();
    EXPECT_TRUE(nvenc_session.idr_forced());
    EXPECT_TRUE(encode(*session, 2)->is_idr());
    // Encoding consumes the request: frame 2 is an IDR frame and frame 3 is not.
    EXPECT_FALSE(nvenc_session.idr_forced());
    EXPECT_FALSE(encode(*session, 3)->is_idr());

    session->request_idr_frame();
    // A normal-frame request made before the next encode cancels the pending IDR request.
    session->request_normal_frame();
    EXPECT_FALSE(encode(*session, 4)->is_idr());

    // A backwards range cannot be honoured.
    session->invalidate_ref_frames(3, 1);
    // The failed invalidation falls back to a forced IDR frame, and the packet is still marked as
    // the first after an invalidation.
    EXPECT_TRUE(nvenc_session.idr_forced());
    auto packet = encode(*session, 5);
    EXPECT_TRUE(packet->is_idr());
    EXPECT_TRUE(packet->first_after_invalidation);

    // Frames 4 to 5 form a valid range, so no IDR frame is forced. Frame 6 stays an ordinary frame
    // and only carries the mark.
    session->invalidate_ref_frames(4, 5);
    EXPECT_FALSE(nvenc_session.idr_forced());
    packet = encode(*session, 6);
    EXPECT_FALSE(packet->is_idr());
    EXPECT_TRUE(packet->first_after_invalidation);
  }

  TEST_F(nvenc_session, an_empty_result_fails_and_an_index_mismatch_is_logged_but_posted) {
    auto session = create();
    ASSERT_TRUE(session);
    // The scripted failure applies to the next call of that function only, so the encode of frame
    // 2 below succeeds again.
    winsim::fail_next("NvEncEncodePicture", NV_ENC_ERR_ENCODER_BUSY);
    EXPECT_EQ(-1, session->encode(1, packets, &channel, std::nullopt));
    EXPECT_TRUE(log.contains("Error: NvENC returned empty packet\n"));
    EXPECT_FALSE(packets.ready());

    // The changed GPU affects the session that is already open. Its output timestamps run 3 ahead,
    // so frame 2 comes back as 2 + 3 = 5, and the packet is posted under the returned index.
    install_gpu([](winsim::nvenc::gpu_t &gpu) {
      gpu.output_timestamp_offset = 3;
    });
    auto packet = encode(*session, 2);
    ASSERT_TRUE(packet);
    EXPECT_EQ(5, packet->frame_index());
    EXPECT_TRUE(log.contains("Error: NvENC frame index mismatch 2 5\n"));
  }

  TEST_F(nvenc_session, a_device_whose_encoder_does_not_open_gives_no_session) {
    winsim::fail_next("NvEncInitializeEncoder", NV_ENC_ERR_INVALID_PARAM);
    EXPECT_FALSE(create());
    // The device was moved into the call that failed, so it must be destroyed there and not leak.
    EXPECT_TRUE(device_destroyed);
  }

  /** A display on an NVIDIA GPU: its NVENC devices hold the native encoder on the substitute's device. */
  struct nvidia_display_t: platf::display_t {
    // Both pointers are borrowed from the fixture, so the display must not outlive it. The size
    // set here is the one the test passes on to the session.
    nvidia_display_t(ID3D11Device *d3d_device, bool *device_destroyed):
        d3d_device_ {d3d_device},
        device_destroyed_ {device_destroyed} {
      width = 1920;
      height = 1080;
    }

    // Capture is not exercised: the test fills images itself and hands them to `convert`.
    platf::capture_result_e capture(const platf::push_image_cb_t &, const platf::pull_image_cb_t &, std::atomic<bool> *) override {
      return platf::capture_result_e::error;
    }

    std::shared_ptr<platf::img_t> new_img() override {
      auto img = std::make_shared<plain_img_t>();
      // One byte per pixel with no padding, so the row pitch equals the width.
      img->pixels.assign(static_cast<std::size_t>(width) * height, 0);
      img->data = img->pixels.data();
      img->row_pitch = width;
      return img;
    }

    int blank_img(platf::img_t *img) override {
      std::fill_n(img->data, static_cast<std::size_t>(img->row_pitch) * height, std::uint8_t {0});
      return 0;
    }

    bool supports_codec(std::string_view name, const video::config_t &) override {
      // Any name with this ending passes, such as `h264_nvenc`.
      return name.ends_with("_nvenc");
    }

    std::unique_ptr<platf::nvenc_encode_device_t> create_nvenc_device(platf::pixel_format_e pix_fmt) override {
      // `init_encoder` opens the encoder for NV12 input whatever it is asked for, so formats that
      // map to something else get no device.
      if (nvenc::buffer_format_from_pix_fmt(pix_fmt) != NV_ENC_BUFFER_FORMAT_NV12) {
        return nullptr;
      }
      return std::make_unique<test_nvenc_device_t>(d3d_device_, device_destroyed_);
    }

    ID3D11Device *d3d_device_;
    bool *device_destroyed_;
  };

  TEST_F(nvenc_session, an_nvidia_display_streams_an_idr_frame_then_p_frames_of_the_rendered_texture) {
    nvidia_display_t display {device, &device_destroyed};
    const auto config = stream();
    auto encode_device = video::create_encode_device(display, video::nvenc, config);
    ASSERT_TRUE(encode_device);
    EXPECT_TRUE(log.contains("Info: Creating encoder [h264_nvenc]\n"));
    auto session = video::create_encode_session(&display, video::nvenc, config, display.width, display.height, std::move(encode_device));
    ASSERT_TRUE(session);
    EXPECT_TRUE(log.contains("Info: NvEnc: created encoder H.264 P1 async two-pass rfi\n")) << log.text();
    // The texture is registered while the session is being created, so its pointer can be taken
    // once here and read after each frame.
    auto *input = static_cast<ID3D11Texture2D *>(winsim::nvenc::last().registration.resourceToRegister);

    auto img = display.new_img();
    ASSERT_EQ(0, display.blank_img(img.get()));
    session->request_idr_frame();
    for (std::int64_t frame_index = 1; frame_index <= 3; ++frame_index) {
      SCOPED_TRACE(frame_index);
      // Each frame gets its own grey value, 40, 80 and then 120, so a stale texture from the
      // previous frame would be noticed.
      std::fill_n(img->data, 1920 * 1080, static_cast<std::uint8_t>(frame_index * 40));
      ASSERT_EQ(0, session->convert(*img));
      auto packet = encode(*session, frame_index);
      session->request_normal_frame();
      ASSERT_TRUE(packet);
      EXPECT_EQ(frame_index == 1, packet->is_idr());
      EXPECT_EQ(frame_index, packet->frame_index());
      const auto rendered = winsim::dxgi::texture_bytes(input);
      // Byte 1920 * 1079 is the first one of the last of 1080 rows, which shows that the copy
      // reached the bottom of the image.
      EXPECT_EQ(static_cast<std::uint8_t>(frame_index * 40), rendered[1920 * 1079]);
      const std::vector<std::uint8_t> sent(packet->data(), packet->data() + packet->data_size());
      EXPECT_EQ(winsim::nvenc::bitstream_for(rendered.data(), rendered.size(), static_cast<std::uint64_t>(frame_index), frame_index == 1), sent);
    }
  }

  /** A session whose destruction waits until the test lets it go. */
  struct blocking_session_t: video::encode_session_t {
    // A shared future lets several sessions wait for the same promise.
    explicit blocking_session_t(std::shared_future<void> release):
        release_ {std::move(release)} {
    }

    ~blocking_session_t() override {
      // This blocks whichever thread destroys the session, which holds a detached teardown in
      // flight for as long as the test wants.
      release_.wait();
    }

    int convert(platf::img_t &) override {
      return 0;
    }

    void request_idr_frame() override {}

    void request_normal_frame() override {}

    void invalidate_ref_frames(std::int64_t, std::int64_t) override {}

    int encode(std::int64_t, safe::queue_t<video::packet_t> &, void *, std::optional<std::chrono::steady_clock::time_point>) override {
      return 0;
    }

    std::shared_future<void> release_;
  };

  TEST(nvenc_teardown, detached_teardowns_are_counted_and_waited_for) {
    test_support::log_capture_t log;
    std::promise<void> release;
    const auto released = release.get_future().share();
    for (int index = 0; index < 3; ++index) {
      video::tear_down_detached(std::make_unique<blocking_session_t>(released));
    }
    // The sessions are still blocked, so the count is exactly 3 however the threads are scheduled.
    // It also means that a teardown must be counted before `tear_down_detached` returns, not when
    // its thread starts.
    EXPECT_EQ(3, video::detached_teardowns_in_flight());
    // A zero timeout gives up at once, returning false and logging how many teardowns remain.
    EXPECT_FALSE(video::wait_for_detached_teardowns(0ms));
    EXPECT_TRUE(log.contains("Warning: Exiting with 3 encoder teardowns still running\n"));

    release.set_value();
    // The 60 seconds are only an upper limit for slow machines; the wait is expected to end once
    // the three sessions are gone.
    EXPECT_TRUE(video::wait_for_detached_teardowns(60s));
    EXPECT_EQ(0, video::detached_teardowns_in_flight());
    EXPECT_TRUE(log.contains("Info: Starting async encoder teardown\n"));
    EXPECT_TRUE(log.contains("Info: Async encoder teardown complete\n"));
  }

  TEST(nvenc_teardown, a_teardown_thread_that_cannot_be_made_tears_down_at_once) {
    test_support::log_capture_t log;
    std::promise<void> release;
    // The promise is fulfilled in advance because the teardown will run on this thread. Otherwise
    // the session's destructor would wait here for a release that could not come.
    release.set_value();
    // Only the teardown thread is refused, picked by its name; other threads can still start.
    threads::set_refusal([](std::string_view name) {
      return name == "encoder teardown";
    });
    // The flag is shared so that it can still be read after the session that sets it has been
    // destroyed.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    struct observed_session_t: blocking_session_t {
      observed_session_t(std::shared_future<void> release, std::shared_ptr<std::atomic<bool>> destroyed):
          blocking_session_t {std::move(release)},
          destroyed {std::move(destroyed)} {
      }

      // This body runs before the base destructor, which then waits on the already fulfilled
      // future and returns at once.
      ~observed_session_t() override {
        *destroyed = true;
      }

      std::shared_ptr<std::atomic<bool>> destroyed;
    };
    video::tear_down_detached(std::make_unique<observed_session_t>(release.get_future().share(), destroyed));
    // The refusal is lifted before the checks, so it does not carry over into later tests.
    threads::set_refusal({});
    EXPECT_TRUE(*destroyed) << "the session is torn down before the call returns, never leaked";
    EXPECT_EQ(0, video::detached_teardowns_in_flight()) << "an exit would wait for a teardown that never runs";
    EXPECT_TRUE(log.contains("Couldn't start thread [encoder teardown]: ")) << log.text();
    EXPECT_TRUE(log.contains("Async encoder teardown complete")) << log.text();
  }
}  // namespace
