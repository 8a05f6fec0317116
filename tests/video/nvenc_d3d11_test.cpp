/**
 * @file tests/video/nvenc_d3d11_test.cpp
 * @brief NVENC over Direct3D 11: the format tables, the native texture, the
 *        CUDA path for 10-bit 4:4:4 and its teardown.
 */
#include "tests/video/nvenc_world.h"

#include <thread>

#include "src/video/direct_nvenc/nvenc_utils.h"

namespace {
  using namespace nvenc_test;

  // The rows are checked in two independent steps: pixel format to encoder buffer format, then
  // buffer format to texture format. The second step starts from the expected buffer format, not
  // from the first result, so a wrong first mapping doesn't also fail the second check.
  TEST(nvenc_formats, pixel_formats_buffer_formats_and_textures) {
    struct case_t {
      platf::pixel_format_e pixel_format;
      NV_ENC_BUFFER_FORMAT buffer_format;
      DXGI_FORMAT texture_format;
    };

    // A pixel format without an encoder counterpart must come out as UNDEFINED, and UNDEFINED must
    // in turn give DXGI_FORMAT_UNKNOWN. The 10-bit 4:4:4 row maps to a single-channel 16-bit
    // texture, so its three planes have to be stacked vertically, as the CUDA tests below measure.
    const case_t cases[] = {
      {platf::pixel_format_e::nv12, NV_ENC_BUFFER_FORMAT_NV12, DXGI_FORMAT_NV12},
      {platf::pixel_format_e::p010, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, DXGI_FORMAT_P010},
      {platf::pixel_format_e::ayuv, NV_ENC_BUFFER_FORMAT_AYUV, DXGI_FORMAT_AYUV},
      {platf::pixel_format_e::yuv444p16, NV_ENC_BUFFER_FORMAT_YUV444_10BIT, DXGI_FORMAT_R16_UINT},
      {platf::pixel_format_e::y410, NV_ENC_BUFFER_FORMAT_UNDEFINED, DXGI_FORMAT_UNKNOWN},
      {platf::pixel_format_e::yuv420p, NV_ENC_BUFFER_FORMAT_UNDEFINED, DXGI_FORMAT_UNKNOWN},
      {platf::pixel_format_e::yuv420p10, NV_ENC_BUFFER_FORMAT_UNDEFINED, DXGI_FORMAT_UNKNOWN},
      {platf::pixel_format_e::unknown, NV_ENC_BUFFER_FORMAT_UNDEFINED, DXGI_FORMAT_UNKNOWN},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(static_cast<int>(c.pixel_format));
      EXPECT_EQ(c.buffer_format, nvenc::buffer_format_from_pix_fmt(c.pixel_format));
      EXPECT_EQ(c.texture_format, nvenc::buffer_format_to_dxgi(c.buffer_format));
    }
    // The literal numbers pin the result independently of the DXGI enum names: 103 is NV12 and 0
    // is UNKNOWN. ARGB is a real encoder format that the conversion still answers with UNKNOWN.
    EXPECT_EQ(103, nvenc::buffer_format_to_dxgi(NV_ENC_BUFFER_FORMAT_NV12));
    EXPECT_EQ(0, nvenc::buffer_format_to_dxgi(NV_ENC_BUFFER_FORMAT_ARGB));
  }

  TEST(nvenc_formats, colour_standards_as_h273_codes) {
    struct case_t {
      video::color_standard_e standard;
      bool full_range;
      std::uint32_t primaries;
      std::uint32_t transfer;
      std::uint32_t matrix;
    };

    // The two Rec. 2020 rows share primaries 9 and matrix 9 and differ only in transfer, 14
    // against 16, so a conversion that ignores the transfer curve is caught here. Limited and full
    // range alternate between the rows.
    const case_t cases[] = {
      {video::color_standard_e::rec601, false, 6, 6, 6},
      {video::color_standard_e::rec709, true, 1, 1, 1},
      {video::color_standard_e::rec2020_sdr, false, 9, 14, 9},
      {video::color_standard_e::rec2020_pq, true, 9, 16, 9},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(static_cast<int>(c.standard));
      const auto vui = nvenc::colorspace_to_vui({c.standard, c.full_range, 10});
      EXPECT_EQ(c.primaries, vui.primaries);
      EXPECT_EQ(c.transfer, vui.transfer);
      EXPECT_EQ(c.matrix, vui.matrix);
      // The range is compared as the number 1 or 0, the form it has in the bitstream's colour
      // description.
      EXPECT_EQ(c.full_range ? 1 : 0, vui.full_range);
    }
  }

  using nvenc_d3d11 = nvenc_world;

  // The two encoder classes split the formats between them: 10-bit 4:4:4 opens only through CUDA,
  // and the CUDA class turns down NV12. The inner scope destroys the native encoder before the
  // other one is built on the same device.
  TEST_F(nvenc_d3d11, each_object_refuses_the_formats_of_the_other) {
    {
      nvenc::nvenc_d3d11_native encoder {device};
      EXPECT_FALSE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
      EXPECT_TRUE(log.contains("Error: NvEnc: 10-bit 4:4:4 encoding is incompatible with D3D11 surface formats, use CUDA interop\n"));
    }
    nvenc::nvenc_d3d11_on_cuda encoder {device};
    EXPECT_FALSE(open(encoder, stream(), {}, NV_ENC_BUFFER_FORMAT_NV12));
    EXPECT_TRUE(log.contains("Error: NvEnc: CUDA interop is expected to be used only for 10-bit 4:4:4 encoding\n"));
    // A refused open must not leave a CUDA context current on the calling thread.
    EXPECT_EQ(0, winsim::cuda::threads_with_current_context());
  }

  TEST_F(nvenc_d3d11, the_native_texture_is_made_once_and_registered_again_on_reopen) {
    // The count is taken before the encoder exists, so the comparison after the scope shows that
    // every device reference taken inside it was given back.
    const auto references_before = winsim::dxgi::reference_count(device);
    {
      nvenc::nvenc_d3d11_native encoder {device};
      EXPECT_EQ(references_before + 1, winsim::dxgi::reference_count(device));
      // The constructor only takes its device reference; the texture appears with the first
      // successful open, so callers can't fetch it earlier.
      EXPECT_EQ(nullptr, encoder.input_texture());
      ASSERT_TRUE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV420_10BIT));
      auto *texture = encoder.input_texture();
      ASSERT_NE(nullptr, texture);
      // Closing ends the session but keeps the texture. The second open has to return the same
      // pointer and hand that pointer to the new session.
      encoder.close_session();
      ASSERT_TRUE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV420_10BIT));
      EXPECT_EQ(texture, encoder.input_texture());
      EXPECT_EQ(texture, winsim::nvenc::last().registration.resourceToRegister);

      const auto textures = winsim::dxgi::recorded().textures_created;
      ASSERT_EQ(1u, textures.size());
      EXPECT_EQ(1920u, textures[0].width);
      EXPECT_EQ(1080u, textures[0].height);
      EXPECT_EQ(static_cast<std::uint32_t>(DXGI_FORMAT_P010), textures[0].format);
      EXPECT_EQ(static_cast<std::uint32_t>(D3D11_USAGE_DEFAULT), textures[0].usage);
      // The flags are compared for equality rather than tested as a mask, so an additional bind,
      // CPU access or misc flag fails the test too.
      EXPECT_EQ(static_cast<std::uint32_t>(D3D11_BIND_RENDER_TARGET), textures[0].bind_flags);
      EXPECT_EQ(0u, textures[0].cpu_access_flags);
      EXPECT_EQ(0u, textures[0].misc_flags);
      auto names = winsim::nvenc::call_names();
      // Two opens give two registrations but one texture, because a registration belongs to its
      // session while the texture belongs to the encoder object.
      EXPECT_EQ(2, std::count(names.begin(), names.end(), "NvEncRegisterResource"));
    }
    EXPECT_EQ(references_before, winsim::dxgi::reference_count(device));
  }

  TEST_F(nvenc_d3d11, a_failed_texture_creation_fails_the_open) {
    nvenc::nvenc_d3d11_native encoder {device};
    // The injected failure is used up by one call, which is why the second open below can succeed
    // with the same encoder object.
    winsim::fail_next("CreateTexture2D", static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_FALSE(open(encoder));
    EXPECT_TRUE(log.contains("Error: NvEnc: couldn't create input texture\n"));
    EXPECT_EQ(0, winsim::nvenc::alive().sessions);
    EXPECT_TRUE(open(encoder));
  }

  TEST_F(nvenc_d3d11, a_failed_event_creation_means_synchronous_encoding_silently) {
    // Armed before the encoder is constructed, so the first event creation fails wherever in
    // construction or opening it happens.
    winsim::fail_next("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
    nvenc::nvenc_d3d11_native encoder {device};
    ASSERT_TRUE(open(encoder));
    EXPECT_EQ(0u, winsim::nvenc::last().initialize.enableEncodeAsync);
    EXPECT_FALSE(log.contains("async"));
    EXPECT_FALSE(log.contains("Warning"));
    EXPECT_FALSE(encoder.encode(1, false).data.empty());
    // Without a completion event the bitstream lock itself has to wait for the output, so
    // doNotWait must be 0.
    EXPECT_EQ(0u, winsim::nvenc::last().lock.doNotWait);
  }

  TEST_F(nvenc_d3d11, cuda_copies_the_tall_texture_into_pitched_memory_before_every_encode) {
    const auto handles_before = winsim::core::open_handle_count();
    {
      nvenc::nvenc_d3d11_on_cuda encoder {device};
      ASSERT_TRUE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
      EXPECT_EQ(NV_ENC_DEVICE_TYPE_CUDA, winsim::nvenc::last().open.deviceType);
      // For a CUDA session the device handed to the encoder is the CUDA context, not the D3D11
      // device.
      EXPECT_NE(nullptr, winsim::nvenc::last().open.device);

      const auto textures = winsim::dxgi::recorded().textures_created;
      ASSERT_EQ(1u, textures.size());
      EXPECT_EQ(1920u, textures[0].width);
      // Three full-size planes lie one below the other: 3 * 1080 = 3240 rows.
      EXPECT_EQ(3240u, textures[0].height);
      EXPECT_EQ(static_cast<std::uint32_t>(DXGI_FORMAT_R16_UINT), textures[0].format);

      const auto allocations = winsim::cuda::allocations();
      ASSERT_EQ(1u, allocations.size());
      // A row holds 1920 samples of 2 bytes, 3840 bytes. The allocator may pad rows for alignment,
      // so the pitch is only required to be at least that.
      EXPECT_EQ(3840u, allocations[0].width_bytes);
      EXPECT_EQ(3240u, allocations[0].height);
      EXPECT_GE(allocations[0].pitch, 3840u);

      const auto registration = winsim::nvenc::last().registration;
      EXPECT_EQ(NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR, registration.resourceType);
      EXPECT_EQ(allocations[0].pitch, registration.pitch);
      // The registered height is that of one plane, 1080, although the memory has 3240 rows; the
      // YUV444 buffer format tells the encoder about the other two planes.
      EXPECT_EQ(1080u, registration.height);
      EXPECT_EQ(NV_ENC_BUFFER_FORMAT_YUV444_10BIT, registration.bufferFormat);
      EXPECT_EQ(0, winsim::cuda::threads_with_current_context());

      // Two differently painted frames show that the copy runs for each encode; a single copy made
      // at open would leave the second frame with stale pixels.
      for (std::uint8_t seed : {1, 2}) {
        SCOPED_TRACE(seed);
        paint(encoder.input_texture(), seed);
        const auto calls_before = winsim::cuda::calls();
        const auto copies_before = std::count(calls_before.begin(), calls_before.end(), "cuMemcpy2D_v2");
        const auto frame = encoder.encode(seed, false);
        ASSERT_FALSE(frame.data.empty());
        const auto calls = winsim::cuda::calls();
        EXPECT_EQ(copies_before + 1, std::count(calls.begin(), calls.end(), "cuMemcpy2D_v2"));

        const auto texture = winsim::dxgi::texture_bytes(encoder.input_texture());
        // For this resource type the registered pointer is really a CUDA device address, hence the
        // cast back to an integer.
        const auto memory = winsim::cuda::device_bytes(reinterpret_cast<std::uint64_t>(registration.resourceToRegister));
        // The rows picked are the first of plane one, the last of plane one and the last of plane
        // three. Texture rows are 3840 bytes apart but memory rows are one pitch apart, so a copy
        // that confuses the two drifts further with each row.
        for (std::size_t row : {std::size_t {0}, std::size_t {1079}, std::size_t {3239}}) {
          EXPECT_TRUE(std::equal(texture.begin() + row * 3840, texture.begin() + (row + 1) * 3840, memory.begin() + row * allocations[0].pitch)) << row;
        }
        // The expected bitstream is computed from the whole pitched allocation, so the frame must
        // come from the copied memory. The last argument is true only for the first frame after
        // opening, though neither encode call passes true.
        EXPECT_EQ(winsim::nvenc::bitstream_for(memory.data(), memory.size(), seed, seed == 1), frame.data);
        EXPECT_EQ(0, winsim::cuda::threads_with_current_context());
      }

      encoder.close_session();
      ASSERT_TRUE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
      // The texture, the pitched memory and its CUDA registration outlive the session, so
      // reopening must not create a second set.
      EXPECT_EQ(1u, winsim::dxgi::recorded().textures_created.size());
      EXPECT_EQ(1u, winsim::cuda::allocations().size());
      EXPECT_EQ(1, winsim::cuda::resources_registered());
    }
    // These checks come after the destructor has run: context, registration, memory, both driver
    // libraries and all handles must be gone.
    EXPECT_EQ(0, winsim::cuda::contexts_alive());
    EXPECT_EQ(0, winsim::cuda::resources_registered());
    EXPECT_TRUE(winsim::cuda::allocations().empty());
    EXPECT_EQ(0, winsim::cuda::threads_with_current_context());
    EXPECT_EQ(0, winsim::modules::reference_count("nvcuda.dll"));
    EXPECT_EQ(0, winsim::modules::reference_count("nvEncodeAPI64.dll"));
    EXPECT_EQ(handles_before, winsim::core::open_handle_count());
  }

  // A current CUDA context is a per-thread state, so each operation has to push the context and
  // pop it again on whichever thread it runs. The encoder is held by a unique_ptr so that its
  // destructor can run on a third thread. Each join finishes before the next thread starts, so the
  // calls never overlap.
  TEST_F(nvenc_d3d11, the_cuda_object_may_be_opened_encoded_and_destroyed_on_different_threads) {
    auto encoder = std::make_unique<nvenc::nvenc_d3d11_on_cuda>(device);
    std::thread {[&] {
      EXPECT_TRUE(open(*encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
    }}.join();
    std::thread {[&] {
      EXPECT_FALSE(encoder->encode(1, false).data.empty());
    }}.join();
    std::thread {[&] {
      encoder.reset();
    }}.join();
    EXPECT_EQ(0, winsim::cuda::threads_with_current_context());
    EXPECT_EQ(0, winsim::cuda::contexts_alive());
  }

  TEST_F(nvenc_d3d11, a_missing_cuda_driver_or_function_fails_the_open) {
    winsim::modules::remove("nvcuda.dll");
    {
      nvenc::nvenc_d3d11_on_cuda encoder {device};
      EXPECT_FALSE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
      // A missing library is logged at debug level, whereas a library lacking a needed function,
      // as in the loop below, is an error.
      EXPECT_TRUE(log.contains("Debug: NvEnc: couldn't load CUDA dynamic library nvcuda.dll\n"));
    }
    for (const char *missing : {"cuInit", "cuGraphicsSubResourceGetMappedArray", "cuMemcpy2D_v2"}) {
      SCOPED_TRACE(missing);
      // A fresh capture per case keeps a line logged by an earlier case from satisfying this one.
      test_support::log_capture_t case_log;
      winsim::cuda::install({{missing}});
      nvenc::nvenc_d3d11_on_cuda encoder {device};
      EXPECT_FALSE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
      EXPECT_TRUE(case_log.contains("Error: NvEnc: missing CUDA functions in nvcuda.dll\n"));
      // The encoder is still alive here, so the failed open itself must release the library rather
      // than leave it to the destructor.
      EXPECT_EQ(0, winsim::modules::reference_count("nvcuda.dll"));
    }
  }

  TEST_F(nvenc_d3d11, cuda_needs_the_adapter_of_the_device) {
    nvenc::nvenc_d3d11_on_cuda encoder {device};
    // Armed after construction, so the failure hits the adapter lookup that open makes.
    winsim::fail_next("GetAdapter", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_FALSE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
    EXPECT_TRUE(log.contains("Error: NvEnc: couldn't get DXGI adapter for CUDA interop\n"));
    EXPECT_EQ(0, winsim::cuda::contexts_alive());
  }

  TEST_F(nvenc_d3d11, cuda_failures_while_opening_log_their_result_and_leave_no_context_current) {
    struct case_t {
      const char *function;
      std::uint32_t result;
      const char *line;
    };

    // The first three steps share one message, so only the result number tells their causes apart;
    // the later steps are named by their own function.
    const case_t cases[] = {
      {"cuInit", CUDA_ERROR_NO_DEVICE, "Error: NvEnc: couldn't create CUDA interop context: error 100"},
      {"cuD3D11GetDevice", CUDA_ERROR_NO_DEVICE, "Error: NvEnc: couldn't create CUDA interop context: error 100"},
      {"cuCtxCreate_v2", CUDA_ERROR_OUT_OF_MEMORY, "Error: NvEnc: couldn't create CUDA interop context: error 2"},
      {"cuCtxPushCurrent_v2", CUDA_ERROR_INVALID_CONTEXT, "Error: NvEnc: cuCtxPushCurrent() failed: error 201"},
      {"cuGraphicsD3D11RegisterResource", CUDA_ERROR_INVALID_VALUE, "Error: NvEnc: cuGraphicsD3D11RegisterResource() failed: error 1"},
      {"cuMemAllocPitch_v2", CUDA_ERROR_OUT_OF_MEMORY, "Error: NvEnc: cuMemAllocPitch() failed: error 2"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      test_support::log_capture_t case_log;
      {
        nvenc::nvenc_d3d11_on_cuda encoder {device};
        winsim::fail_next(c.function, c.result);
        EXPECT_FALSE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
        // The appended newline makes the number match in full: without it, "error 1" would also be
        // found in "error 100", and "error 2" in "error 201".
        EXPECT_TRUE(case_log.contains(c.line + std::string {"\n"})) << case_log.text();
        EXPECT_EQ(0, winsim::cuda::threads_with_current_context());
        EXPECT_EQ(0, winsim::nvenc::alive().sessions);
      }
      // The context and memory are only checked once the encoder is destroyed, while the current
      // context and the session are already checked right after the failed open.
      EXPECT_EQ(0, winsim::cuda::contexts_alive());
      EXPECT_TRUE(winsim::cuda::allocations().empty());
    }
  }

  TEST_F(nvenc_d3d11, cuda_failures_while_copying_skip_the_frame) {
    struct case_t {
      const char *function;
      const char *line;
    };

    const case_t cases[] = {
      {"cuCtxPushCurrent_v2", "Error: NvEnc: cuCtxPushCurrent() failed: error 999"},
      {"cuGraphicsMapResources", "Error: NvEnc: cuGraphicsMapResources() failed: error 999"},
      {"cuGraphicsSubResourceGetMappedArray", "Error: NvEnc: cuGraphicsSubResourceGetMappedArray() failed: error 999"},
      {"cuMemcpy2D_v2", "Error: NvEnc: cuMemcpy2D() failed: error 999"},
      {"cuGraphicsUnmapResources", "Error: NvEnc: cuGraphicsUnmapResources() failed: error 999"},
    };
    // One encoder serves all cases, so every failure must leave it usable for the next one.
    nvenc::nvenc_d3d11_on_cuda encoder {device};
    ASSERT_TRUE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      test_support::log_capture_t case_log;
      // Clears the encoder calls made by the open and by the previous case's good frame; otherwise
      // the empty-list check below could not hold.
      winsim::nvenc::clear_calls();
      winsim::fail_next(c.function, CUDA_ERROR_UNKNOWN);
      EXPECT_TRUE(encoder.encode(1, false).data.empty());
      EXPECT_TRUE(case_log.contains(c.line + std::string {"\n"})) << case_log.text();
      EXPECT_TRUE(case_log.contains("Error: NvEnc: failed to synchronize input buffer\n"));
      // The copy comes before any encoder call, so a failed copy ends the frame with nothing to
      // undo on the encoder side. That holds for a failed unmap too, although the pixels were
      // copied by then.
      EXPECT_TRUE(winsim::nvenc::calls().empty()) << "nothing is mapped";
      EXPECT_EQ(0, winsim::cuda::threads_with_current_context());
      EXPECT_FALSE(encoder.encode(2, false).data.empty()) << "the next frame is encoded again";
    }
  }

  TEST_F(nvenc_d3d11, cuda_teardown_failures_are_logged_and_the_teardown_goes_on) {
    struct case_t {
      const char *function;
      const char *line;
    };

    const case_t cases[] = {
      {"cuGraphicsUnregisterResource", "Error: NvEnc: cuGraphicsUnregisterResource() failed: error 999"},
      {"cuMemFree_v2", "Error: NvEnc: cuMemFree() failed: error 999"},
      {"cuCtxDestroy_v2", "Error: NvEnc: cuCtxDestroy() failed: error 999"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      test_support::log_capture_t case_log;
      {
        nvenc::nvenc_d3d11_on_cuda encoder {device};
        ASSERT_TRUE(open(encoder, stream(1), {}, NV_ENC_BUFFER_FORMAT_YUV444_10BIT));
        // Armed after the open and just before the scope ends, so the destructor runs into it.
        winsim::fail_next(c.function, CUDA_ERROR_UNKNOWN);
      }
      EXPECT_TRUE(case_log.contains(c.line + std::string {"\n"})) << case_log.text();
      // The library and the session must be released even though an earlier or later teardown step
      // failed.
      EXPECT_EQ(0, winsim::modules::reference_count("nvcuda.dll"));
      EXPECT_EQ(0, winsim::nvenc::alive().sessions);
      // A failed release can leave its object behind in the simulated driver, so the state is
      // reset and both drivers are installed again before the next case.
      winsim::reset_all();
      winsim::nvenc::install();
      winsim::cuda::install();
    }
  }
}  // namespace
