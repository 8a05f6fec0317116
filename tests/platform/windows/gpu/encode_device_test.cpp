/**
 * @file tests/platform/windows/gpu/encode_device_test.cpp
 * @brief The encode devices of GPU-memory capture: FFmpeg frames carrying
 *        their texture, Quick Sync mapping through the hardware-frame seam,
 *        the frames-context hooks, and the NVENC device's formats, encoder
 *        kinds and session opening on the scripted runtime.
 */
#include <gtest/gtest.h>

#include <memory>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

#include <d3d11_4.h>

#include "src/config/config_video.h"
#include "src/platform/windows/capture/display_vram_capture.h"
#include "src/platform/windows/capture/encode_device.h"
#include "src/platform/windows/capture/shaders.h"
#include "tests/platform/windows/gpu/gpu_world.h"
#include "tests/support/log_capture.h"
#include "winsim/core.h"
#include "winsim/cuda.h"
#include "winsim/dxgi.h"
#include "winsim/nvenc.h"

namespace {
  using platf::pixel_format_e;
  using platf::dxgi::d3d_avcodec_encode_device_t;
  using platf::dxgi::d3d_nvenc_encode_device_t;

  constexpr std::uint32_t e_nointerface = 0x80004002;

  /** Replaces the hardware-frame calls for one test and puts libavutil's back. */
  struct hwframe_calls_guard_t {
    hwframe_calls_guard_t() = default;
    // A copy would put the calls back when it was destroyed, while the test was still using the
    // scripted ones. Deleting the copy constructor also removes the implicit default one, hence
    // the explicit default above.
    hwframe_calls_guard_t(const hwframe_calls_guard_t &) = delete;
    hwframe_calls_guard_t &operator=(const hwframe_calls_guard_t &) = delete;

    // Being a destructor, this also runs when a failed ASSERT ends a test early.
    ~hwframe_calls_guard_t() {
      platf::dxgi::hwframe_calls() = platf::dxgi::libavutil_hwframe_calls();
    }
  };

  /** What the scripted hardware-frame calls saw and hand out. */
  struct scripted_hwframes_t {
    // Both statuses follow libavutil's convention: a negative AVERROR makes the scripted call
    // fail, 0 lets it succeed.
    int get_buffer_status = 0;
    int map_status = 0;
    // Starts at -1, which is no flag combination a caller passes, so a mapping call that never
    // came can be told from one with flags 0.
    int map_flags = -1;
    int get_buffer_calls = 0;
    // Borrowed, not counted as a reference: the test that sets it keeps the texture alive.
    ID3D11Texture2D *texture = nullptr;
  };

  // Has to be global, because the replaced calls are plain functions with no argument through
  // which a test could pass its own state. SetUp resets it for each test.
  scripted_hwframes_t scripted;

  int scripted_get_buffer(AVBufferRef *, AVFrame *frame, int) {
    ++scripted.get_buffer_calls;
    // Fails before touching the frame, so a refused frame still has neither buffer nor texture.
    if (scripted.get_buffer_status < 0) {
      return scripted.get_buffer_status;
    }
    // One byte is enough to make buf[0] non-null. The frame owns this buffer, while data[0]
    // carries the texture as a bare pointer without a reference.
    frame->buf[0] = av_buffer_alloc(1);
    frame->data[0] = reinterpret_cast<std::uint8_t *>(scripted.texture);
    return 0;
  }

  int scripted_map(AVFrame *destination, const AVFrame *, int flags) {
    // Recorded before the status check, so the flags are known even for a mapping that fails.
    scripted.map_flags = flags;
    if (scripted.map_status < 0) {
      return scripted.map_status;
    }
    destination->data[0] = reinterpret_cast<std::uint8_t *>(scripted.texture);
    return 0;
  }

  class gpu_encode_devices: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      // Saved before the first ASSERT and before any change: TearDown also runs after a failed
      // SetUp, and would otherwise overwrite the configuration with an empty one.
      saved_video = config::video;
      scripted = {};
      ASSERT_EQ(0, platf::dxgi::init());
      config::video.capture = "ddx";
      // The cast gives null for any other kind of display, so the ASSERT below covers both a
      // failed creation and a wrong kind.
      display = std::dynamic_pointer_cast<platf::dxgi::display_vram_t>(platf::display(platf::mem_type_e::dxgi, "", gpu_test::stream_request()));
      ASSERT_TRUE(display);
    }

    void TearDown() override {
      // The display is let go before winsim is reset, so that it is destroyed while the simulated
      // objects it uses still exist.
      display.reset();
      config::video = saved_video;
      winsim::reset_all();
    }

    std::unique_ptr<d3d_avcodec_encode_device_t> avcodec_device(pixel_format_e format = pixel_format_e::nv12) {
      auto device = display->create_avcodec_device(format);
      // A refused format passes through as null, since releasing an empty pointer and casting null
      // both give null. Tests therefore assert on the result before using it.
      return std::unique_ptr<d3d_avcodec_encode_device_t> {dynamic_cast<d3d_avcodec_encode_device_t *>(device.release())};
    }

    std::unique_ptr<d3d_nvenc_encode_device_t> nvenc_device(pixel_format_e format) {
      auto device = display->create_nvenc_device(format);
      return std::unique_ptr<d3d_nvenc_encode_device_t> {dynamic_cast<d3d_nvenc_encode_device_t *>(device.release())};
    }

    /** An NV12 texture on the encoder's device, as FFmpeg's frames pool would make it. */
    platf::dxgi::texture2d_t encoder_texture(d3d_avcodec_encode_device_t &device) {
      D3D11_TEXTURE2D_DESC desc {};
      desc.Width = 1920;
      desc.Height = 1080;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = DXGI_FORMAT_NV12;
      desc.SampleDesc.Count = 1;
      // The converter draws into this texture, so it must be bindable as a render target.
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      ID3D11Texture2D *texture = nullptr;
      // Made on the converter's encoder device, because a D3D11 texture can only be used with the
      // device that created it.
      EXPECT_EQ(S_OK, device.converter.encoder_device->CreateTexture2D(&desc, nullptr, &texture));
      return platf::dxgi::texture2d_t {texture};
    }

    /** A 1920x1080 frame of `format`; with `texture`, its buffer already holds it. */
    static AVFrame *make_frame(AVPixelFormat format, ID3D11Texture2D *texture) {
      auto *frame = av_frame_alloc();
      frame->format = format;
      frame->width = 1920;
      frame->height = 1080;
      if (texture) {
        frame->buf[0] = av_buffer_alloc(1);
        frame->data[0] = reinterpret_cast<std::uint8_t *>(texture);
      }
      return frame;
    }

    std::shared_ptr<platf::dxgi::display_vram_t> display;
    config::video_t saved_video;
    test_support::log_capture_t log;
    // Destroyed with the fixture, after TearDown, so a test can install scripted calls without
    // restoring them itself.
    hwframe_calls_guard_t calls_guard;
  };

  TEST_F(gpu_encode_devices, the_ffmpeg_device_hands_ffmpeg_the_converters_device) {
    auto device = avcodec_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->converter.encoder_device.get(), device->data);
    // The refusal shows up as a null device, not as a device that fails later.
    EXPECT_FALSE(display->create_avcodec_device(pixel_format_e::yuv420p)) << "a format the converter cannot make";
  }

  TEST_F(gpu_encode_devices, a_d3d11_frame_is_drawn_into_and_held_until_replaced) {
    auto device = avcodec_device();
    ASSERT_TRUE(device);
    auto texture = encoder_texture(*device);
    auto *frame = make_frame(AV_PIX_FMT_D3D11, texture.get());
    ASSERT_EQ(0, device->set_frame(frame, nullptr));
    EXPECT_EQ(frame, device->frame);
    EXPECT_EQ(texture.get(), device->converter.output_texture.get());

    // The same frame again: still held, still usable (freeing it would be a use after free).
    ASSERT_EQ(0, device->set_frame(frame, nullptr));
    EXPECT_EQ(frame, device->hw_frame);
    EXPECT_EQ(1920, device->hw_frame->width);

    auto *replacement = make_frame(AV_PIX_FMT_D3D11, texture.get());
    // The replacement carries the same texture, so only the frame pointer can show that the device
    // switched to the new frame.
    ASSERT_EQ(0, device->set_frame(replacement, nullptr));
    EXPECT_EQ(replacement, device->hw_frame);
  }

  TEST_F(gpu_encode_devices, a_frame_without_buffer_gets_one_from_the_frames_context) {
    platf::dxgi::hwframe_calls() = {&scripted_get_buffer, &scripted_map};
    auto device = avcodec_device();
    ASSERT_TRUE(device);
    auto texture = encoder_texture(*device);
    scripted.texture = texture.get();
    // Without a texture make_frame leaves buf[0] null, which is what sends the device to the
    // get-buffer call.
    ASSERT_EQ(0, device->set_frame(make_frame(AV_PIX_FMT_D3D11, nullptr), nullptr));
    EXPECT_EQ(1, scripted.get_buffer_calls);
    EXPECT_EQ(texture.get(), device->converter.output_texture.get());

    // The same device is used again with only the script changed. The negative status must come
    // back as -1, with libavutil's text for it in the log.
    scripted.get_buffer_status = AVERROR(ENOMEM);
    EXPECT_EQ(-1, device->set_frame(make_frame(AV_PIX_FMT_D3D11, nullptr), nullptr));
    EXPECT_TRUE(log.contains("Failed to get hwframe buffer: Cannot allocate memory"));
  }

  TEST_F(gpu_encode_devices, quick_sync_frames_are_mapped_to_a_d3d11_frame_for_writing) {
    platf::dxgi::hwframe_calls() = {&scripted_get_buffer, &scripted_map};
    auto device = avcodec_device();
    ASSERT_TRUE(device);
    auto texture = encoder_texture(*device);
    scripted.texture = texture.get();
    // Taken before set_frame, so that any increase afterwards comes from references the converter
    // added.
    const auto references_before = winsim::dxgi::reference_count(texture.get());

    ASSERT_EQ(0, device->set_frame(make_frame(AV_PIX_FMT_QSV, texture.get()), nullptr));
    // Write with overwrite tells the mapping that the old contents need not be preserved, as the
    // whole picture is about to be drawn anew.
    EXPECT_EQ(AV_HWFRAME_MAP_WRITE | AV_HWFRAME_MAP_OVERWRITE, scripted.map_flags);
    EXPECT_EQ(texture.get(), device->converter.output_texture.get());
    EXPECT_GT(winsim::dxgi::reference_count(texture.get()), references_before) << "the converter keeps its own references";

    scripted.map_status = AVERROR(EINVAL);
    EXPECT_EQ(-1, device->set_frame(make_frame(AV_PIX_FMT_QSV, texture.get()), nullptr));
    EXPECT_TRUE(log.contains("Failed to map D3D11 frame: Invalid argument"));
  }

  TEST_F(gpu_encode_devices, frames_contexts_get_a_pool_of_one_and_d3d11_render_targets) {
    auto device = avcodec_device();
    ASSERT_TRUE(device);
    struct case_t {
      AVHWDeviceType type;
      UINT bind_flags;
    };
    const case_t cases[] = {
      {AV_HWDEVICE_TYPE_D3D11VA, D3D11_BIND_RENDER_TARGET},
      {AV_HWDEVICE_TYPE_QSV, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      AVHWDeviceContext device_context {};
      device_context.type = c.type;
      // Starts zeroed, so a BindFlags other than 0 can only have been written by the hook.
      AVD3D11VAFramesContext d3d11_frames {};
      AVHWFramesContext frames {};
      frames.device_ctx = &device_context;
      // Both cases point at a D3D11 context so that the test can see a stray write. A real Quick
      // Sync frames context has another type here, and setting BindFlags in it would damage
      // unrelated fields.
      frames.hwctx = &d3d11_frames;
      // Any value other than 1 would do; it proves that the hook overrides the size instead of
      // finding it right already.
      frames.initial_pool_size = 20;
      device->setup_hw_frames(&frames);
      EXPECT_EQ(1, frames.initial_pool_size);
      EXPECT_EQ(c.bind_flags, d3d11_frames.BindFlags);
    }
  }

  TEST_F(gpu_encode_devices, quick_sync_derivation_protects_the_device_for_other_threads) {
    auto device = avcodec_device();
    ASSERT_TRUE(device);
    ID3D11Multithread *multithread_p = nullptr;
    ASSERT_EQ(S_OK, device->converter.encoder_device->QueryInterface(IID_ID3D11Multithread, reinterpret_cast<void **>(&multithread_p)));
    // QueryInterface added a reference; the smart pointer takes it over and releases it at the end
    // of the test.
    platf::dxgi::com_ptr<ID3D11Multithread> multithread {multithread_p};

    // D3D11VA has to come first: once the Quick Sync call has switched protection on, the
    // untouched state could no longer be checked.
    EXPECT_EQ(0, device->before_derive_hwdevice(AV_HWDEVICE_TYPE_D3D11VA));
    EXPECT_FALSE(multithread->GetMultithreadProtected()) << "untouched for D3D11VA";
    EXPECT_EQ(0, device->before_derive_hwdevice(AV_HWDEVICE_TYPE_QSV));
    EXPECT_TRUE(multithread->GetMultithreadProtected());

    // Set only after the test's own query above has succeeded, so the failure strikes the query
    // made inside before_derive_hwdevice.
    winsim::fail_next("ID3D11Multithread", e_nointerface);
    EXPECT_EQ(-1, device->before_derive_hwdevice(AV_HWDEVICE_TYPE_QSV));
    EXPECT_TRUE(log.contains("Failed to query ID3D11Multithread interface from device [0x80004002]"));
  }

  TEST_F(gpu_encode_devices, nvenc_devices_carry_the_encoder_for_their_format) {
    struct case_t {
      pixel_format_e format;
      NV_ENC_BUFFER_FORMAT buffer_format;
      bool on_cuda;
    };
    const case_t cases[] = {
      {pixel_format_e::nv12, NV_ENC_BUFFER_FORMAT_NV12, false},
      {pixel_format_e::p010, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, false},
      {pixel_format_e::ayuv, NV_ENC_BUFFER_FORMAT_AYUV, false},
      {pixel_format_e::yuv444p16, NV_ENC_BUFFER_FORMAT_YUV444_10BIT, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(platf::dxgi::pixel_format_name(c.format));
      auto device = nvenc_device(c.format);
      ASSERT_TRUE(device);
      EXPECT_EQ(c.buffer_format, device->buffer_format);
      // The plain nvenc pointer and the owning nvenc_d3d must name the same encoder object.
      EXPECT_EQ(device->nvenc_d3d.get(), device->nvenc);
      EXPECT_EQ(c.on_cuda, dynamic_cast<nvenc::nvenc_d3d11_on_cuda *>(device->nvenc_d3d.get()) != nullptr);
      // Together with the line above, this demands exactly one encoder kind per format: of these
      // four, only the 10-bit 4:4:4 format goes through CUDA.
      EXPECT_EQ(!c.on_cuda, dynamic_cast<nvenc::nvenc_d3d11_native *>(device->nvenc_d3d.get()) != nullptr);
    }
  }

  TEST_F(gpu_encode_devices, nvenc_refuses_formats_it_cannot_take) {
    for (auto format : {pixel_format_e::y410, pixel_format_e::yuv420p}) {
      SCOPED_TRACE(platf::dxgi::pixel_format_name(format));
      EXPECT_FALSE(display->create_nvenc_device(format));
      EXPECT_TRUE(log.contains(std::string {"Unexpected pixel format for NvENC ["} + platf::dxgi::pixel_format_name(format) + "]"));
    }
  }

  TEST_F(gpu_encode_devices, init_encoder_opens_nvenc_and_converts_into_its_texture) {
    // The scripted runtimes have to be in place before init_encoder, which opens the session; the
    // next test leaves them out and expects a failure.
    winsim::nvenc::install();
    winsim::cuda::install();
    auto device = nvenc_device(pixel_format_e::nv12);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->init_encoder(gpu_test::stream_request(1280, 720), {video::color_standard_e::rec709, false, 8}));
    ASSERT_TRUE(device->nvenc_d3d->input_texture());
    // The converter's output is the encoder's own input texture, so converted pictures need no
    // further copy to reach it.
    EXPECT_EQ(device->nvenc_d3d->input_texture(), device->converter.output_texture.get());

    auto without_encoder = nvenc_device(pixel_format_e::nv12);
    ASSERT_TRUE(without_encoder);
    without_encoder->nvenc_d3d.reset();
    // The plain pointer is cleared as well, because it would otherwise still point at the encoder
    // just destroyed.
    without_encoder->nvenc = nullptr;
    // Counted after the device was created, so that only calls made by init_encoder could change
    // the number.
    const auto calls_before = winsim::nvenc::calls().size();
    EXPECT_FALSE(without_encoder->init_encoder(gpu_test::stream_request(), {}));
    EXPECT_EQ(calls_before, winsim::nvenc::calls().size()) << "no session opened";
  }

  TEST_F(gpu_encode_devices, init_encoder_passes_on_a_failed_session) {
    // No NVENC runtime is installed.
    auto device = nvenc_device(pixel_format_e::nv12);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->init_encoder(gpu_test::stream_request(), {}));
    // After a failed session there is no input texture to draw into, so the converter must be left
    // without an output.
    EXPECT_FALSE(device->converter.output_texture);
  }
}  // namespace
