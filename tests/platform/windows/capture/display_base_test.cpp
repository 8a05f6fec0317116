/**
 * @file tests/platform/windows/capture/display_base_test.cpp
 * @brief Display set-up on the substitute: output search, GPU priority, HDR
 *        description, the duplication wrapper, the factory and display list,
 *        and the process display set-up with its hook.
 */
#include "tests/platform/windows/capture/capture_fixture.h"

#include <MinHook.h>

#include "src/platform/windows/capture/display.h"
#include "tests/support/log_capture.h"
#include "winsim/wgc.h"

namespace capture_test {
  namespace {
    using platf::capture_result_e;

    // Fields not set here keep the defaults of output_t. The search test depends on the default
    // width being 1920, because it expects two adjoining outputs to span 3840.
    winsim::display::output_t output_named(const char16_t *name, std::int32_t left, bool attached = true) {
      winsim::display::output_t output;
      output.device_name = name;
      output.left = left;
      output.attached = attached;
      return output;
    }

    /** A base display opened on the scene, with the system-memory formats. */
    class base_display_t: public platf::dxgi::display_ram_t {
    public:
      // The tests call init and the helpers on this class directly and run no capture loop, so a
      // fixed result is enough and no frame source is needed.
      capture_result_e snapshot(const platf::pull_image_cb_t &, std::shared_ptr<platf::img_t> &, std::chrono::milliseconds, bool) override {
        return capture_result_e::timeout;
      }

      capture_result_e release_snapshot() override {
        return capture_result_e::ok;
      }
    };
  }  // namespace

  using capture_base = capture_fixture;
  using capture_duplication = capture_fixture;
  using capture_factory = capture_fixture;

  // An empty adapter or display name matches anything, and when both are given both must match. A
  // detached output is passed over even when it is named.
  TEST_F(capture_base, output_search_takes_the_named_attached_output_on_the_named_adapter) {
    auto first = winsim::display::default_adapter();
    first.description = u"First GPU";
    // The attached outputs start at 0 and -1920, so the virtual desktop runs from -1920 to 1920.
    // The detached one at 1920 must not widen it.
    first.outputs = {output_named(u"\\\\.\\DISPLAY1", 0), output_named(u"\\\\.\\DISPLAY2", 1920, false)};
    auto second = winsim::display::default_adapter();
    second.description = u"Second GPU";
    second.luid_low = 0x5678;
    second.outputs = {output_named(u"\\\\.\\DISPLAY3", -1920)};
    winsim::display::set_scene({first, second});

    struct case_t {
      const char *name;
      std::string adapter_name;
      std::string display_name;
      bool found;
      std::int32_t offset_x;
    };
    // Offsets are counted from the desktop's left edge: DISPLAY1 gives 0 - (-1920) = 1920 and
    // DISPLAY3 gives -1920 - (-1920) = 0. DISPLAY3 does exist in the row that also names the first
    // adapter, but the adapter filter has to exclude it.
    const case_t cases[] = {
      {"first output of all", "", "", true, 1920},
      {"named output", "", "\\\\.\\DISPLAY3", true, 0},
      {"named adapter", "Second GPU", "", true, 0},
      {"detached output", "", "\\\\.\\DISPLAY2", false, 0},
      {"output on another adapter", "First GPU", "\\\\.\\DISPLAY3", false, 0},
      {"adapter names compare exactly", "second gpu", "", false, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The adapter name reaches init through the global configuration and not as an argument, so
      // it must be set before the call.
      config::video.adapter_name = c.adapter_name;
      test_support::log_capture_t log;
      base_display_t display;
      auto start = winsim::clock::now();
      EXPECT_EQ(c.found ? 0 : -1, display.init(stream(60), c.display_name));
      if (c.found) {
        EXPECT_EQ(c.offset_x, display.offset_x) << "relative to the virtual desktop's left edge";
        EXPECT_EQ(3840, display.desktop_width);
      }
      else {
        EXPECT_TRUE(log.contains("Failed to locate an output device"));
        // The search is repeated once after a wait of 500 ms. The wait passes on the simulated
        // clock, which is why the time can be compared exactly.
        EXPECT_EQ(start + 500ms, winsim::clock::now()) << "one wake-up retry";
      }
    }
  }

  // Hardware scheduling lowers the process priority from realtime (5) to high (4) on NVIDIA alone,
  // and the realtime setting lifts that limit again. Other vendors get 5 either way.
  TEST_F(capture_base, gpu_priority_by_vendor_and_hags) {
    struct case_t {
      const char *name;
      std::uint32_t vendor;
      std::uint32_t caps;
      bool realtime_hags;
      int priority;
      const char *hags_line;
    };
    // The HAGS state comes from the capability value: 0x3 counts as enabled and 0x1 as disabled,
    // so the bit 0x2 makes the difference.
    const case_t cases[] = {
      {"NVIDIA with HAGS", 0x10DE, 0x3, false, 4, "Active GPU has HAGS enabled"},
      {"NVIDIA with HAGS, realtime asked", 0x10DE, 0x3, true, 5, "Active GPU has HAGS enabled"},
      {"NVIDIA without HAGS", 0x10DE, 0x1, false, 5, "Active GPU has HAGS disabled"},
      {"other vendor with HAGS", 0x1002, 0x3, false, 5, "Active GPU has HAGS enabled"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      // Puts the clock back on simulated time after the reset, so that waits inside init take no
      // real time.
      winsim::clock::use_virtual(10s);
      auto adapter = winsim::display::default_adapter();
      adapter.vendor_id = c.vendor;
      winsim::display::set_scene({adapter});
      // The kernel functions must be in place before init, which looks them up and sets the
      // priority during the call.
      winsim::dxgi::install_kernel_thunks({.wddm_2_7_caps = c.caps});
      config::video.nvenc_realtime_hags = c.realtime_hags;
      test_support::log_capture_t log;
      base_display_t display;
      ASSERT_EQ(0, display.init(stream(60), ""));
      auto recorded = winsim::dxgi::recorded();
      EXPECT_EQ(c.priority, recorded.scheduling_priority_class);
      // The HAGS query opens a kernel adapter of its own, and a count of 0 shows that it was
      // closed again on this row.
      EXPECT_EQ(0, recorded.adapters_open);
      EXPECT_TRUE(log.contains(c.hags_line));
      EXPECT_TRUE(log.contains(c.priority == 4 ? "Using high GPU priority" : "Using realtime GPU priority"));
      // The thread priority of 7 and the latency of one frame don't depend on the vendor, the HAGS
      // state or the setting, so they are expected on each row.
      EXPECT_EQ(7, recorded.gpu_thread_priority);
      EXPECT_EQ(1u, recorded.maximum_frame_latency);
    }
  }

  // Raising the priority is optional: whichever step fails, init still returns 0 and the failure
  // shows in the log alone.
  TEST_F(capture_base, gpu_priority_failures_only_log) {
    struct case_t {
      const char *name;
      winsim::dxgi::kernel_thunks_t thunks;
      const char *logged;
    };
    // Each row breaks one step and leaves the other fields at their defaults, from finding the
    // functions through open, query and close to setting the priority. The status -1 works as a
    // failure because negative NTSTATUS values are errors.
    const case_t cases[] = {
      {"no priority export", {.with_priority_export = false}, "Couldn't load D3DKMTSetProcessSchedulingPriorityClass function from gdi32.dll to adjust GPU priority"},
      {"no adapter exports", {.with_adapter_exports = false}, "Couldn't load d3dkmt functions from gdi32.dll to determine GPU HAGS status"},
      {"open fails", {.open_status = -1}, "D3DKMTOpenAdapterFromLuid() failed while trying to determine GPU HAGS status"},
      {"query fails", {.query_status = -1}, "D3DKMTQueryAdapterInfo() failed while trying to determine GPU HAGS status"},
      {"close fails", {.close_status = -1}, "D3DKMTCloseAdapter() failed while trying to determine GPU HAGS status"},
      {"priority refused", {.set_priority_status = -1}, "Failed to adjust GPU priority. Please run application as administrator for optimal performance."},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      winsim::clock::use_virtual(10s);
      winsim::dxgi::install_kernel_thunks(c.thunks);
      test_support::log_capture_t log;
      base_display_t display;
      EXPECT_EQ(0, display.init(stream(60), ""));
      EXPECT_TRUE(log.contains(c.logged));
    }
  }

  TEST_F(capture_base, init_sets_up_the_process_once_and_enables_the_priority_privilege) {
    // Installed ahead of the first init, so that the call which sets the DPI awareness can find
    // the function. The -4 checked below is the Windows value for per-monitor awareness, version
    // 2.
    winsim::dxgi::install_dpi_awareness();
    base_display_t first;
    ASSERT_EQ(0, first.init(stream(60), ""));
    base_display_t second;
    ASSERT_EQ(0, second.init(stream(60), ""));
    auto recorded = winsim::dxgi::recorded();
    EXPECT_EQ(-4, recorded.dpi_awareness_context);
    // There is one entry for each of the two displays, so the privilege is requested on each init
    // rather than once for the process.
    ASSERT_EQ(2u, recorded.enabled_privileges.size());
    EXPECT_EQ("SeIncreaseBasePriorityPrivilege", recorded.enabled_privileges[0]);
    ASSERT_EQ(6u, recorded.hook_calls.size());
    EXPECT_EQ("MH_CreateHookApi", recorded.hook_calls[1].function);
    EXPECT_EQ(u"win32u.dll", recorded.hook_calls[1].module);
    EXPECT_EQ("NtGdiDdDDIGetCachedHybridQueryValue", recorded.hook_calls[1].procedure);
    // Comparing the address proves that the hook leads to the detour tested on its own below, and
    // not just that some hook was requested.
    EXPECT_EQ(reinterpret_cast<void *>(&platf::dxgi::hybrid_query_value_detour), recorded.hook_calls[1].detour);

    // Armed after two good inits to show that the third asks for the privilege again, and that a
    // refusal costs a log line but not the display.
    winsim::fail_next("AdjustTokenPrivileges", ERROR_ACCESS_DENIED);
    test_support::log_capture_t log;
    base_display_t third;
    ASSERT_EQ(0, third.init(stream(60), ""));
    EXPECT_TRUE(log.contains("Could not set privilege to increase GPU priority"));
  }

  // The detour overwrites the caller's value with 3 and reports success. A null pointer gets
  // STATUS_INVALID_PARAMETER instead of a write.
  TEST_F(capture_base, hybrid_query_detour_answers_unspecified) {
    // Starting from a value other than 3 makes the detour's write visible.
    std::uint32_t preference = 1;
    EXPECT_EQ(0, platf::dxgi::hybrid_query_value_detour(&preference));
    EXPECT_EQ(3u, preference);
    EXPECT_EQ(static_cast<LONG>(0xC000000D), platf::dxgi::hybrid_query_value_detour(nullptr));
  }

  // hdr_active() depends on the colour space, while read_hdr_metadata() needs just IDXGIOutput6,
  // so an SDR output still delivers its description.
  TEST_F(capture_base, hdr_description_of_the_output) {
    struct case_t {
      const char *name;
      bool output6;
      std::uint32_t colour_space;
      bool active;
      bool metadata;
    };
    // Colour space 12 is DXGI's RGB space with the G2084 curve and P2020 primaries. The last row
    // keeps 12 and still reports inactive, because without IDXGIOutput6 the colour space can't be
    // read.
    const case_t cases[] = {
      {"HDR output", true, 12, true, true},
      {"SDR output", true, 0, false, true},
      {"no IDXGIOutput6", false, 12, false, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto adapter = winsim::display::default_adapter();
      adapter.outputs[0].offers_output6 = c.output6;
      adapter.outputs[0].colour.colour_space = c.colour_space;
      // The fractions show how values are converted: 1000.5 becomes 1000 and 600.9 becomes 600,
      // cut off and not rounded.
      adapter.outputs[0].colour.max_luminance = 1000.5f;
      adapter.outputs[0].colour.min_luminance = 0.05f;
      adapter.outputs[0].colour.max_full_frame_luminance = 600.9f;
      winsim::display::set_scene({adapter});
      base_display_t display;
      ASSERT_EQ(0, display.init(stream(60), ""));
      // Capturing starts after init, so the IDXGIOutput6 message must come from one of the two
      // queries below.
      test_support::log_capture_t log;
      EXPECT_EQ(c.active, display.hdr_active());
      platf::hdr_metadata_t metadata;
      EXPECT_EQ(c.metadata, display.read_hdr_metadata(metadata));
      if (c.metadata) {
        // Chromaticities are counted in steps of 1/50000: 35400 stands for 0.708 and the white
        // point's 16450 for 0.329.
        EXPECT_EQ(35400, metadata.display_primaries[0].x);
        EXPECT_EQ(14600, metadata.display_primaries[0].y);
        EXPECT_EQ(2300, metadata.display_primaries[2].y);
        EXPECT_EQ(16450, metadata.white_point.y);
        EXPECT_EQ(1000, metadata.max_display_luminance);
        // The minimum uses a finer unit than the maximum, 0.0001 nits, so 0.05 becomes 500 instead
        // of being cut to 0.
        EXPECT_EQ(500, metadata.min_display_luminance);
        EXPECT_EQ(600, metadata.max_full_frame_luminance);
        EXPECT_EQ(0, metadata.max_content_light_level);
      }
      else {
        EXPECT_TRUE(log.contains("Failed to query IDXGIOutput6 from the output"));
      }
    }
  }

  // The samples are chosen at the edges of the name lists: the first value, a reserved one, the
  // last colour space at 24, and the numbers right after B4G4R4A4 and after 24, which must give a
  // fallback string and not null.
  TEST_F(capture_base, names_of_formats_and_colour_spaces) {
    EXPECT_STREQ("DXGI_FORMAT_UNKNOWN", platf::dxgi::dxgi_format_to_string(DXGI_FORMAT_UNKNOWN));
    EXPECT_STREQ("DXGI_FORMAT_B8G8R8A8_UNORM", platf::dxgi::dxgi_format_to_string(DXGI_FORMAT_B8G8R8A8_UNORM));
    EXPECT_STREQ("DXGI_FORMAT_NV12", platf::dxgi::dxgi_format_to_string(DXGI_FORMAT_NV12));
    EXPECT_STREQ("DXGI_FORMAT_B4G4R4A4_UNORM", platf::dxgi::dxgi_format_to_string(DXGI_FORMAT_B4G4R4A4_UNORM));
    EXPECT_STREQ("UNKNOWN", platf::dxgi::dxgi_format_to_string(static_cast<DXGI_FORMAT>(116)));
    EXPECT_STREQ("DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709", platf::dxgi::colorspace_to_string(static_cast<DXGI_COLOR_SPACE_TYPE>(0)));
    EXPECT_STREQ("DXGI_COLOR_SPACE_RESERVED", platf::dxgi::colorspace_to_string(static_cast<DXGI_COLOR_SPACE_TYPE>(4)));
    EXPECT_STREQ("DXGI_COLOR_SPACE_YCBCR_STUDIO_G24_TOPLEFT_P2020", platf::dxgi::colorspace_to_string(static_cast<DXGI_COLOR_SPACE_TYPE>(24)));
    EXPECT_STREQ("UNKNOWN", platf::dxgi::colorspace_to_string(static_cast<DXGI_COLOR_SPACE_TYPE>(25)));
  }

  // The size comes from the value's type: four floats make 16 bytes, which also meets Direct3D
  // 11's rule that constant buffers are sized in multiples of 16.
  TEST_F(capture_base, constant_buffers_hold_a_copy_of_the_value) {
    base_display_t display;
    ASSERT_EQ(0, display.init(stream(60), ""));
    std::array<float, 4> value {1, 2, 3, 4};
    auto buffer = platf::dxgi::make_buffer(display.device.get(), value);
    ASSERT_TRUE(buffer);
    D3D11_BUFFER_DESC desc;
    buffer->GetDesc(&desc);
    EXPECT_EQ(16u, desc.ByteWidth);
    // An immutable buffer can't be written after creation, so the value has to be supplied in the
    // creation call itself.
    EXPECT_EQ(D3D11_USAGE_IMMUTABLE, desc.Usage);
    EXPECT_EQ(static_cast<UINT>(D3D11_BIND_CONSTANT_BUFFER), desc.BindFlags);
    // A failed creation gives an empty buffer that tests as false, together with the HRESULT in
    // the log, so callers must check the result.
    winsim::fail_next("CreateBuffer", static_cast<std::uint32_t>(E_OUTOFMEMORY));
    test_support::log_capture_t log;
    EXPECT_FALSE(platf::dxgi::make_buffer(display.device.get(), value));
    EXPECT_TRUE(log.contains("Failed to create buffer: [0x8007000E]"));
  }

  // has_frame records whether a frame is held. It makes a repeated release harmless and lets
  // next_frame give back the old frame before asking for a new one.
  TEST_F(capture_duplication, frames_are_released_exactly_once) {
    base_display_t display;
    ASSERT_EQ(0, display.init(stream(60), ""));
    platf::dxgi::output_duplication_t dup;
    ASSERT_EQ(0, dup.init(&display, stream(60)));
    EXPECT_EQ(60u, display.refresh_rate_whole);

    DXGI_OUTDUPL_FRAME_INFO info;
    platf::dxgi::resource_t::pointer res_p = nullptr;
    ASSERT_EQ(capture_result_e::ok, dup.next_frame(info, 100ms, &res_p));
    // The temporary takes over the raw pointer and releases the resource at the end of this
    // statement. The duplication frame itself stays held until release_frame().
    platf::dxgi::resource_t {res_p};
    EXPECT_TRUE(dup.has_frame);
    EXPECT_EQ(capture_result_e::ok, dup.release_frame());
    // Nothing is held any more, so this call answers ok without reaching ReleaseFrame, and the
    // recorded count stays at 1.
    EXPECT_EQ(capture_result_e::ok, dup.release_frame());
    auto recorded = winsim::dxgi::recorded();
    EXPECT_EQ(1, recorded.frames_released);

    winsim::fail_next("AcquireNextFrame", static_cast<std::uint32_t>(DXGI_ERROR_WAIT_TIMEOUT));
    EXPECT_EQ(capture_result_e::timeout, dup.next_frame(info, 100ms, &res_p));
    // A timeout delivers no frame, so there must be nothing left to release afterwards.
    EXPECT_FALSE(dup.has_frame);

    ASSERT_EQ(capture_result_e::ok, dup.next_frame(info, 100ms, &res_p));
    platf::dxgi::resource_t {res_p};
    winsim::fail_next("ReleaseFrame", static_cast<std::uint32_t>(DXGI_ERROR_ACCESS_LOST));
    // Read after the second frame was acquired, so an equal count later proves that the failed
    // release stopped next_frame before AcquireNextFrame.
    auto acquired = winsim::dxgi::recorded().frames_acquired;
    EXPECT_EQ(capture_result_e::reinit, dup.next_frame(info, 100ms, &res_p)) << "the held frame is released first";
    EXPECT_EQ(acquired, winsim::dxgi::recorded().frames_acquired) << "without waiting for another";
  }

  TEST_F(capture_duplication, acquire_and_release_results_map_to_capture_results) {
    struct case_t {
      const char *call;
      HRESULT result;
      capture_result_e expected;
      const char *logged;
    };
    // Lost or denied access and an abandoned wait lead to reinit, which calls for opening the
    // duplication again, while a removed device is an error. An invalid call on release means the
    // frame is already gone, so it counts as ok and is just logged.
    const case_t cases[] = {
      {"AcquireNextFrame", DXGI_ERROR_ACCESS_LOST, capture_result_e::reinit, nullptr},
      {"AcquireNextFrame", DXGI_ERROR_ACCESS_DENIED, capture_result_e::reinit, nullptr},
      {"AcquireNextFrame", static_cast<HRESULT>(WAIT_ABANDONED), capture_result_e::reinit, nullptr},
      {"AcquireNextFrame", DXGI_ERROR_DEVICE_REMOVED, capture_result_e::error, "Couldn't acquire next frame [0x887A0005]"},
      {"ReleaseFrame", DXGI_ERROR_INVALID_CALL, capture_result_e::ok, "Duplication frame already released"},
      {"ReleaseFrame", DXGI_ERROR_DEVICE_REMOVED, capture_result_e::error, "Error while releasing duplication frame [0x887A0005]"},
    };
    base_display_t display;
    ASSERT_EQ(0, display.init(stream(60), ""));
    for (const auto &c : cases) {
      SCOPED_TRACE(c.logged ? c.logged : c.call);
      // Each row opens its own duplication, so a frame left held by one failure can't affect the
      // next row.
      platf::dxgi::output_duplication_t dup;
      ASSERT_EQ(0, dup.init(&display, stream(60)));
      DXGI_OUTDUPL_FRAME_INFO info;
      platf::dxgi::resource_t::pointer res_p = nullptr;
      test_support::log_capture_t log;
      capture_result_e result;
      if (std::string_view {c.call} == "ReleaseFrame") {
        // ReleaseFrame is called only while a frame is held, so one is acquired first, and the
        // failure is armed after that succeeded.
        ASSERT_EQ(capture_result_e::ok, dup.next_frame(info, 100ms, &res_p));
        platf::dxgi::resource_t {res_p};
        winsim::fail_next(c.call, static_cast<std::uint32_t>(c.result));
        result = dup.release_frame();
      }
      else {
        winsim::fail_next(c.call, static_cast<std::uint32_t>(c.result));
        result = dup.next_frame(info, 100ms, &res_p);
      }
      EXPECT_EQ(c.expected, result);
      if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged));
      }
    }
  }

  // The three calls fall at 0, 5 and 10 s on the simulated clock. The first warns, the second is
  // suppressed and the third warns again, 10 s after the last warning.
  TEST_F(capture_duplication, protected_content_warning_is_rate_limited) {
    auto adapter = winsim::display::default_adapter();
    adapter.outputs[0].protected_content = true;
    winsim::display::set_scene({adapter});
    base_display_t display;
    ASSERT_EQ(0, display.init(stream(60), ""));
    platf::dxgi::output_duplication_t dup;
    ASSERT_EQ(0, dup.init(&display, stream(60)));
    const std::string warning = "Windows is currently blocking DRM-protected content from capture.";
    // Each call reads one frame under a log capture of its own, so an earlier warning can't be
    // counted twice. The frame is not released here, because the following next_frame does that.
    auto warnings_after = [&](std::chrono::nanoseconds wait) {
      winsim::clock::advance(wait);
      test_support::log_capture_t log;
      DXGI_OUTDUPL_FRAME_INFO info;
      platf::dxgi::resource_t::pointer res_p = nullptr;
      EXPECT_EQ(capture_result_e::ok, dup.next_frame(info, 100ms, &res_p));
      platf::dxgi::resource_t {res_p};
      return log.contains(warning);
    };
    EXPECT_TRUE(warnings_after(0s));
    EXPECT_FALSE(warnings_after(5s));
    EXPECT_TRUE(warnings_after(5s));
  }

  TEST_F(capture_duplication, opening_without_output5_or_with_refusals) {
    auto adapter = winsim::display::default_adapter();
    adapter.outputs[0].offers_output5 = false;
    // IDXGIOutput6 extends IDXGIOutput5, so an output without the older interface can't offer the
    // newer one either.
    adapter.outputs[0].offers_output6 = false;
    winsim::display::set_scene({adapter});
    base_display_t display;
    ASSERT_EQ(0, display.init(stream(60), ""));
    {
      test_support::log_capture_t log;
      platf::dxgi::output_duplication_t dup;
      // Without IDXGIOutput5 the set-up falls back to the older DuplicateOutput call and still
      // succeeds, leaving a log line as the sole sign.
      ASSERT_EQ(0, dup.init(&display, stream(60)));
      EXPECT_TRUE(log.contains("IDXGIOutput5 is not supported by your OS. Capture performance may be reduced."));
    }
    {
      // Two failures cover both attempts that init makes. With one, the second attempt would
      // succeed, as the last part of this test shows for DuplicateOutput1.
      winsim::fail_next("DuplicateOutput", static_cast<std::uint32_t>(E_ACCESSDENIED), 2);
      test_support::log_capture_t log;
      platf::dxgi::output_duplication_t dup;
      auto start = winsim::clock::now();
      EXPECT_EQ(-1, dup.init(&display, stream(60)));
      EXPECT_TRUE(log.contains("DuplicateOutput Failed [0x80070005]"));
      EXPECT_EQ(start + 400ms, winsim::clock::now()) << "two attempts, each followed by 200 ms";
    }
    winsim::reset_all();
    winsim::clock::use_virtual(10s);
    // A new display is opened after the reset, because the first one was made on the output
    // without IDXGIOutput5 and would not take the DuplicateOutput1 path.
    base_display_t modern;
    ASSERT_EQ(0, modern.init(stream(60), ""));
    winsim::fail_next("DuplicateOutput1", static_cast<std::uint32_t>(E_ACCESSDENIED), 1);
    platf::dxgi::output_duplication_t dup;
    EXPECT_EQ(0, dup.init(&modern, stream(60))) << "the second attempt succeeds";
  }

  // The result is an ordered list of backends to try. A named setting gives one, an empty setting
  // gives duplication first and Windows.Graphics.Capture second, and the memory type picks the
  // vram or ram form.
  TEST_F(capture_factory, backend_choice_by_setting_and_memory_type) {
    using platf::dxgi::backend_e;
    using platf::mem_type_e;
    struct case_t {
      const char *capture;
      mem_type_e type;
      std::vector<backend_e> expected;
    };
    // Settings are matched by exact case, so "DDX" and "WGC" count as unknown. An unknown setting,
    // or a memory type that is neither dxgi nor system, gives an empty list rather than a default.
    const case_t cases[] = {
      {"ddx", mem_type_e::dxgi, {backend_e::ddup_vram}},
      {"ddx", mem_type_e::system, {backend_e::ddup_ram}},
      {"wgc", mem_type_e::dxgi, {backend_e::wgc_vram}},
      {"wgc", mem_type_e::system, {backend_e::wgc_ram}},
      {"", mem_type_e::dxgi, {backend_e::ddup_vram, backend_e::wgc_vram}},
      {"", mem_type_e::system, {backend_e::ddup_ram, backend_e::wgc_ram}},
      {"DDX", mem_type_e::system, {}},
      {"WGC", mem_type_e::dxgi, {}},
      {"kms", mem_type_e::system, {}},
      {"ddx", static_cast<mem_type_e>(1), {}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string {c.capture} + "/" + std::to_string(static_cast<int>(c.type)));
      EXPECT_EQ(c.expected, platf::dxgi::capture_backends(c.capture, c.type));
    }
  }

  TEST_F(capture_factory, display_is_made_only_by_built_backends) {
    struct case_t {
      const char *capture;
      platf::mem_type_e type;
      bool made;
    };
    const case_t cases[] = {
      {"", platf::mem_type_e::system, true},
      {"ddx", platf::mem_type_e::system, true},
      {"wgc", platf::mem_type_e::system, true},
      {"", platf::mem_type_e::dxgi, true},
      {"other", platf::mem_type_e::system, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string {c.capture} + "/" + std::to_string(static_cast<int>(c.type)));
      // platf::display() takes the backend setting from the global configuration, so it is set
      // before the call on each row.
      config::video.capture = c.capture;
      // Null is how the factory reports that no backend was possible, as for "other", whose list
      // of backends is empty.
      EXPECT_EQ(c.made, platf::display(c.type, "", stream(60)) != nullptr);
    }
    // A Windows.Graphics.Capture display tried on the way stops its producer without waiting.
    EXPECT_TRUE(winsim::wgc::wait_for_producers(std::chrono::seconds {5}));
  }

  // A name is returned only if its output is attached and a trial duplication succeeds. The log
  // describes outputs more widely, so DISPLAY2 appears there with "no" but not in the result.
  TEST_F(capture_factory, display_names_list_attached_duplicable_outputs) {
    auto first = winsim::display::default_adapter();
    first.outputs = {output_named(u"\\\\.\\DISPLAY1", 0), output_named(u"\\\\.\\DISPLAY2", 1920, false)};
    auto second = winsim::display::default_adapter();
    second.luid_low = 0x5678;
    second.outputs = {output_named(u"\\\\.\\DISPLAY3", 3840)};
    winsim::display::set_scene({first, second});
    test_support::log_capture_t log;
    EXPECT_EQ(std::vector<std::string>({"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY3"}), platf::display_names(platf::mem_type_e::system));
    EXPECT_TRUE(log.contains("    Output Name       : \\\\.\\DISPLAY2\n    AttachedToDesktop : no"));
    EXPECT_TRUE(log.contains("====== ADAPTER ====="));

    auto start = winsim::clock::now();
    // The single failure is spent on DISPLAY1, which is tried first, so that name drops out and
    // the listing goes on to the next adapter.
    winsim::fail_next("DuplicateOutput", static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_EQ(std::vector<std::string>({"\\\\.\\DISPLAY3"}), platf::display_names(platf::mem_type_e::system));
    EXPECT_EQ(start, winsim::clock::now()) << "a refused output is tried once, without waiting";

    // Without a factory no adapter can be listed, and the caller gets an empty list rather than an
    // error.
    winsim::fail_next("CreateDXGIFactory1", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_TRUE(platf::display_names(platf::mem_type_e::system).empty());
  }

  // The answer depends on the previous call: the first one has nothing to compare with and says
  // yes, and a repeated call says no until the displays change. Asking therefore uses up the
  // change.
  TEST_F(capture_factory, reprobe_is_needed_first_and_after_a_change) {
    test_support::log_capture_t log;
    EXPECT_TRUE(platf::encoders_need_reprobe());
    EXPECT_FALSE(platf::encoders_need_reprobe());
    winsim::display::unplug(display1);
    EXPECT_TRUE(platf::encoders_need_reprobe());
    EXPECT_FALSE(platf::encoders_need_reprobe());
    winsim::display::set_scene({winsim::display::default_adapter()});
    // The failure lasts for one call. The first answer is yes because no factory could be made,
    // the second is yes because one is made just then, and the third is the first to find a
    // current factory and say no.
    winsim::fail_next("CreateDXGIFactory1", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_TRUE(platf::encoders_need_reprobe());
    EXPECT_TRUE(platf::encoders_need_reprobe()) << "without a factory it asks again";
    EXPECT_FALSE(platf::encoders_need_reprobe());
    EXPECT_TRUE(log.contains("Encoder reenumeration is required"));
  }
}  // namespace capture_test
