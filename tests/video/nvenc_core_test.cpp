/**
 * @file tests/video/nvenc_core_test.cpp
 * @brief The NVENC encoder core against the scripted runtime: opening and
 *        closing, the configuration it asks for, encoding and reference-frame
 *        invalidation.
 */
#include "tests/video/nvenc_world.h"

#include <limits>

namespace {
  using namespace nvenc_test;

  // Drives nvenc_d3d11_native through open, encode, invalidate_refs and close_session against a
  // scripted NVENC runtime, and checks the order of calls, the structures the runtime received,
  // the log lines and what is left alive. The runtime's state is global: install_gpu() changes the
  // GPU, fail_next() arms a failure, and last(), alive() and call_names() read back what happened.
  // A test therefore scripts first, acts, then inspects, and clears the recorded calls in between
  // when only the next step counts.
  const std::vector<std::string> open_order {
    "NvEncodeAPICreateInstance",
    "NvEncOpenEncodeSessionEx",
    "NvEncGetEncodeGUIDCount",
    "NvEncGetEncodeGUIDs",
    "NvEncGetEncodePresetConfigEx",
    "NvEncInitializeEncoder",
    "NvEncRegisterAsyncEvent",
    "NvEncCreateBitstreamBuffer",
    "NvEncRegisterResource",
  };

  // The buffer, the event and the registration belong to the session, so they have to go before
  // NvEncDestroyEncoder ends it.
  const std::vector<std::string> close_order {
    "NvEncDestroyBitstreamBuffer",
    "NvEncUnregisterAsyncEvent",
    "NvEncUnregisterResource",
    "NvEncDestroyEncoder",
  };

  // The input stays mapped until the bitstream has been read, because the encoder may still be
  // using the texture before its output is complete.
  const std::vector<std::string> encode_order {
    "NvEncMapInputResource",
    "NvEncEncodePicture",
    "NvEncLockBitstream",
    "NvEncUnlockBitstream",
    "NvEncUnmapInputResource",
  };

  // Counts the objects inside a session as well as sessions, so a leaked mapping or buffer shows
  // even when the session itself is gone.
  bool nothing_alive() {
    const auto alive = winsim::nvenc::alive();
    return alive.sessions == 0 && alive.registrations == 0 && alive.mappings == 0 && alive.bitstreams == 0 && alive.async_events == 0;
  }

  using nvenc_open = nvenc_world;

  TEST_F(nvenc_open, opens_and_closes_in_order_loading_the_runtime_once_from_the_system_folder) {
    nvenc::nvenc_d3d11_native encoder {device};
    ASSERT_TRUE(open(encoder));
    // Capability queries are left out of the comparison; the expected list holds only the steps
    // that build the session.
    EXPECT_EQ(open_order, calls_without_caps());
    const auto last = winsim::nvenc::last();
    EXPECT_EQ(NV_ENC_DEVICE_TYPE_DIRECTX, last.open.deviceType);
    EXPECT_EQ(device, last.open.device);
    EXPECT_EQ(NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX, last.registration.resourceType);
    EXPECT_EQ(encoder.input_texture(), last.registration.resourceToRegister);
    EXPECT_EQ(1920u, last.registration.width);
    EXPECT_EQ(1080u, last.registration.height);

    // Without this the list compared below would still begin with the calls of the open.
    winsim::nvenc::clear_calls();
    encoder.close_session();
    EXPECT_EQ(close_order, calls_without_caps());
    EXPECT_TRUE(nothing_alive());
    // A second close on a closed session has to do no harm: the open after it must still succeed.
    encoder.close_session();

    ASSERT_TRUE(open(encoder));
    // Two opens but one load: closing the session keeps the library. The flag limits the search to
    // the system folder, so a library of the same name elsewhere is not picked up.
    const auto loads = winsim::modules::load_calls();
    ASSERT_EQ(1u, loads.size());
    EXPECT_EQ("nvEncodeAPI64.dll", loads[0].file_name);
    EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32), loads[0].flags);
  }

  TEST_F(nvenc_open, every_failed_step_logs_its_status_leaves_nothing_open_and_a_later_open_works) {
    struct case_t {
      const char *function;
      std::uint32_t status;
      const char *line;
    };

    // The rows follow the order of the open, so each later step has more to undo. The last row
    // uses a status without a name, which must be logged as its number.
    const case_t cases[] = {
      {"NvEncOpenEncodeSessionEx", NV_ENC_ERR_NO_ENCODE_DEVICE, "Error: NvEnc: NvEncOpenEncodeSessionEx() failed: NV_ENC_ERR_NO_ENCODE_DEVICE"},
      {"NvEncGetEncodeGUIDCount", NV_ENC_ERR_INVALID_PTR, "Error: NvEnc: NvEncGetEncodeGUIDCount() failed: NV_ENC_ERR_INVALID_PTR"},
      {"NvEncGetEncodeGUIDs", NV_ENC_ERR_INVALID_CALL, "Error: NvEnc: NvEncGetEncodeGUIDs() failed: NV_ENC_ERR_INVALID_CALL"},
      {"NvEncGetEncodePresetConfigEx", NV_ENC_ERR_UNSUPPORTED_PARAM, "Error: NvEnc: NvEncGetEncodePresetConfigEx() failed: NV_ENC_ERR_UNSUPPORTED_PARAM"},
      {"NvEncInitializeEncoder", NV_ENC_ERR_INVALID_VERSION, "Error: NvEnc: NvEncInitializeEncoder() failed: NV_ENC_ERR_INVALID_VERSION"},
      {"NvEncRegisterAsyncEvent", NV_ENC_ERR_INVALID_EVENT, "Error: NvEnc: NvEncRegisterAsyncEvent() failed: NV_ENC_ERR_INVALID_EVENT"},
      {"NvEncCreateBitstreamBuffer", NV_ENC_ERR_OUT_OF_MEMORY, "Error: NvEnc: NvEncCreateBitstreamBuffer() failed: NV_ENC_ERR_OUT_OF_MEMORY"},
      {"NvEncRegisterResource", NV_ENC_ERR_RESOURCE_REGISTER_FAILED, "Error: NvEnc: NvEncRegisterResource() failed: NV_ENC_ERR_RESOURCE_REGISTER_FAILED"},
      {"NvEncRegisterResource", 100, "Error: NvEnc: NvEncRegisterResource() failed: 100"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      test_support::log_capture_t case_log;
      // One encoder per row: the successful open at the end leaves a session alive, and the
      // destructor closes it before the next row checks that nothing is alive.
      nvenc::nvenc_d3d11_native encoder {device};
      // Used up by the first open, so the second one succeeds without resetting anything.
      winsim::fail_next(c.function, c.status);
      EXPECT_FALSE(open(encoder));
      // The added newline makes the match cover the end of the line, so extra text after the
      // status would fail.
      EXPECT_TRUE(case_log.contains(c.line + std::string {"\n"})) << case_log.text();
      EXPECT_TRUE(nothing_alive());
      EXPECT_TRUE(open(encoder));
    }
  }

  TEST_F(nvenc_open, a_failed_teardown_step_is_logged_and_the_rest_still_runs) {
    const std::pair<const char *, const char *> cases[] = {
      {"NvEncDestroyBitstreamBuffer", "Error: NvEnc: NvEncDestroyBitstreamBuffer() failed: NV_ENC_ERR_GENERIC"},
      {"NvEncUnregisterAsyncEvent", "Error: NvEnc: NvEncUnregisterAsyncEvent() failed: NV_ENC_ERR_GENERIC"},
      {"NvEncUnregisterResource", "Error: NvEnc: NvEncUnregisterResource() failed: NV_ENC_ERR_GENERIC"},
      {"NvEncDestroyEncoder", "Error: NvEnc: NvEncDestroyEncoder() failed: NV_ENC_ERR_GENERIC"},
    };
    for (const auto &[function, line] : cases) {
      SCOPED_TRACE(function);
      test_support::log_capture_t case_log;
      nvenc::nvenc_d3d11_native encoder {device};
      ASSERT_TRUE(open(encoder));
      // Drops the calls of the open, so that the list below holds the teardown alone.
      winsim::nvenc::clear_calls();
      winsim::fail_next(function, NV_ENC_ERR_GENERIC);
      encoder.close_session();
      // The full list is expected although one of its calls failed: a failed step must not keep
      // the later ones from running.
      EXPECT_EQ(close_order, calls_without_caps());
      EXPECT_TRUE(case_log.contains(line + std::string {"\n"})) << case_log.text();
      // Even after a failed teardown the object counts itself as closed: it encodes nothing, and
      // can be opened again.
      EXPECT_TRUE(encoder.encode(1, false).data.empty());
      EXPECT_TRUE(open(encoder));
    }
  }

  TEST_F(nvenc_open, a_gpu_that_cannot_serve_the_stream_refuses_it) {
    struct case_t {
      const char *name;
      int video_format;
      NV_ENC_BUFFER_FORMAT format;
      NV_ENC_CAPS cap;
      int cap_value;
      bool drop_av1;
      const char *line;
    };

    // Each row has one reason for refusal. The first two are about the codec, so their width limit
    // of 4096 plays no part. In "too wide" the stream asks for 1920 against a limit of 1280, and
    // the line names both sizes.
    const case_t cases[] = {
      {"unknown format", 3, NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CAPS_WIDTH_MAX, 4096, false, "Error: NvEnc: unknown video format 3"},
      {"codec not offered", 2, NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CAPS_WIDTH_MAX, 4096, true, "Error: NvEnc: encoding format is not supported by the gpu"},
      {"too wide", 0, NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CAPS_WIDTH_MAX, 1280, false, "Error: NvEnc: gpu max encode resolution 1280x4096, requested 1920x1080"},
      {"no 10-bit", 1, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, 0, false, "Error: NvEnc: gpu doesn't support 10-bit encode"},
      {"no 4:4:4", 0, NV_ENC_BUFFER_FORMAT_AYUV, NV_ENC_CAPS_SUPPORT_YUV444_ENCODE, 0, false, "Error: NvEnc: gpu doesn't support YUV444 encode"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      install_gpu([&](winsim::nvenc::gpu_t &gpu) {
        winsim::nvenc::set_cap(gpu, c.cap, c.cap_value);
        if (c.drop_av1) {
          // Relies on AV1 being the last codec in the scripted GPU's list.
          gpu.codecs.pop_back();
        }
      });
      test_support::log_capture_t case_log;
      nvenc::nvenc_d3d11_native encoder {device};
      EXPECT_FALSE(open(encoder, stream(c.video_format), {}, c.format));
      // Without a newline in the expected text, so only the given part of the line is checked.
      EXPECT_TRUE(case_log.contains(c.line)) << case_log.text();
      EXPECT_TRUE(nothing_alive());
    }
  }

  TEST_F(nvenc_open, without_async_support_the_session_runs_synchronously_after_a_warning) {
    install_gpu([](winsim::nvenc::gpu_t &gpu) {
      winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT, 0);
    });
    // Taken before the encoder exists, so the event it creates is not in the count. The inner
    // block makes the destructor run before the count is compared.
    const auto handles_before = winsim::core::open_handle_count();
    {
      nvenc::nvenc_d3d11_native encoder {device};
      ASSERT_TRUE(open(encoder));
      EXPECT_TRUE(log.contains("Warning: NvEnc: gpu doesn't support async encode"));
      EXPECT_EQ(0u, winsim::nvenc::last().initialize.enableEncodeAsync);
      // Stored in a variable because find() needs both iterators from the same list.
      auto names = calls_without_caps();
      EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "NvEncRegisterAsyncEvent"));
      EXPECT_FALSE(encoder.encode(1, false).data.empty());
      // No event is handed over with the picture, as none was registered; the encode above still
      // has to return data.
      EXPECT_EQ(nullptr, winsim::nvenc::last().picture.completionEvent);
    }
    // The event the object created is closed with it, although NVENC never used it.
    EXPECT_EQ(handles_before, winsim::core::open_handle_count());
  }

  TEST_F(nvenc_open, a_missing_runtime_or_entry_point_fails_the_open) {
    // A library that cannot be loaded is logged as Debug, whereas one that loads but lacks the
    // entry point, tested next, is logged as Error.
    winsim::modules::remove("nvEncodeAPI64.dll");
    {
      nvenc::nvenc_d3d11_native encoder {device};
      EXPECT_FALSE(open(encoder));
      EXPECT_TRUE(log.contains("Debug: NvEnc: Couldn't load NvEnc library nvEncodeAPI64.dll\n")) << log.text();
    }
    install_gpu([](winsim::nvenc::gpu_t &gpu) {
      gpu.with_entry_point = false;
    });
    {
      nvenc::nvenc_d3d11_native encoder {device};
      EXPECT_FALSE(open(encoder));
      EXPECT_TRUE(log.contains("Error: NvEnc: No NvEncodeAPICreateInstance() in nvEncodeAPI64.dll\n"));
      // The library was loaded before the entry point was looked up, so the failed open has to
      // give that reference back.
      EXPECT_EQ(0, winsim::modules::reference_count("nvEncodeAPI64.dll"));
    }
    winsim::nvenc::install();
    nvenc::nvenc_d3d11_native encoder {device};
    // Fails after the library is loaded and the entry point found, the last stage before a session
    // exists. The library is released again, and the next open loads it anew, ending with exactly
    // one reference.
    winsim::fail_next("NvEncodeAPICreateInstance", NV_ENC_ERR_INVALID_VERSION);
    EXPECT_FALSE(open(encoder));
    EXPECT_TRUE(log.contains("Error: NvEnc: NvEncodeAPICreateInstance() failed: NV_ENC_ERR_INVALID_VERSION\n"));
    EXPECT_EQ(0, winsim::modules::reference_count("nvEncodeAPI64.dll"));
    EXPECT_TRUE(open(encoder));
    EXPECT_EQ(1, winsim::modules::reference_count("nvEncodeAPI64.dll"));
  }

  TEST(nvenc_status, names_every_known_status_and_numbers_the_rest) {
    // The position is the status value less one: names[0] is status 1 and names[24] is status 25.
    // Entries must therefore keep the order of NVENCSTATUS.
    const char *names[] = {
      "NV_ENC_ERR_NO_ENCODE_DEVICE", "NV_ENC_ERR_UNSUPPORTED_DEVICE", "NV_ENC_ERR_INVALID_ENCODERDEVICE", "NV_ENC_ERR_INVALID_DEVICE", "NV_ENC_ERR_DEVICE_NOT_EXIST",
      "NV_ENC_ERR_INVALID_PTR", "NV_ENC_ERR_INVALID_EVENT", "NV_ENC_ERR_INVALID_PARAM", "NV_ENC_ERR_INVALID_CALL", "NV_ENC_ERR_OUT_OF_MEMORY",
      "NV_ENC_ERR_ENCODER_NOT_INITIALIZED", "NV_ENC_ERR_UNSUPPORTED_PARAM", "NV_ENC_ERR_LOCK_BUSY", "NV_ENC_ERR_NOT_ENOUGH_BUFFER", "NV_ENC_ERR_INVALID_VERSION",
      "NV_ENC_ERR_MAP_FAILED", "NV_ENC_ERR_NEED_MORE_INPUT", "NV_ENC_ERR_ENCODER_BUSY", "NV_ENC_ERR_EVENT_NOT_REGISTERD", "NV_ENC_ERR_GENERIC",
      "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY", "NV_ENC_ERR_UNIMPLEMENTED", "NV_ENC_ERR_RESOURCE_REGISTER_FAILED", "NV_ENC_ERR_RESOURCE_NOT_REGISTERED", "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
    };
    for (int value = 1; value <= 25; ++value) {
      EXPECT_EQ(names[value - 1], nvenc::status_name(static_cast<NVENCSTATUS>(value)));
    }
    EXPECT_EQ("100", nvenc::status_name(static_cast<NVENCSTATUS>(100)));
    // The first value past the table, where an index without a bound check would read beyond it.
    // The next line shows that negative values are printed signed.
    EXPECT_EQ("26", nvenc::status_name(static_cast<NVENCSTATUS>(26)));
    EXPECT_EQ("-3", nvenc::status_name(static_cast<NVENCSTATUS>(-3)));
  }

  // Checks the configuration from the receiving end: opened_with() returns what the runtime was
  // handed, not what the encoder believes it asked for, and created_line() gives the log's summary
  // of the same open.
  class nvenc_config: public nvenc_world {
  protected:
    /** Opens a native encoder as asked and returns the configuration NVENC received. */
    winsim::nvenc::last_t opened_with(const video::config_t &config, const nvenc::nvenc_settings &settings = {}, NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12, const nvenc::vui_colorspace &colorspace = rec709()) {
      nvenc::nvenc_d3d11_native encoder {device};
      // EXPECT, because ASSERT cannot be used in a function that returns a value. The encoder is
      // closed on return, but the record is returned by value and stays valid.
      EXPECT_TRUE(open(encoder, config, settings, format, colorspace));
      return winsim::nvenc::last();
    }

    /** The "created encoder" line of the last open. */
    std::string created_line() {
      const auto text = log.text();
      // Searches from the end, since the log gathers several opens within one test. The result
      // leaves out the level before the text and the newline after it, and is empty when no
      // encoder was created.
      const auto start = text.rfind("NvEnc: created encoder ");
      return start == std::string::npos ? std::string {} : text.substr(start, text.find('\n', start) - start);
    }
  };

  TEST_F(nvenc_config, presets_map_to_p1_to_p7) {
    struct case_t {
      int preset;
      const GUID *guid;
      const char *name;
    };

    // Presets outside 1 to 7 are clamped: 0 becomes P1 and 9 becomes P7.
    const case_t cases[] = {
      {0, &NV_ENC_PRESET_P1_GUID, "P1"},
      {1, &NV_ENC_PRESET_P1_GUID, "P1"},
      {4, &NV_ENC_PRESET_P4_GUID, "P4"},
      {7, &NV_ENC_PRESET_P7_GUID, "P7"},
      {9, &NV_ENC_PRESET_P7_GUID, "P7"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.preset);
      nvenc::nvenc_settings settings;
      settings.preset = c.preset;
      const auto last = opened_with(stream(), settings);
      EXPECT_TRUE(last.initialize.presetGUID == *c.guid);
      // The settings other than the preset keep their defaults, so this also fixes that two-pass
      // is on by default.
      EXPECT_EQ(std::string {"NvEnc: created encoder H.264 "} + c.name + " async two-pass rfi", created_line());
      EXPECT_EQ(NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, last.initialize.tuningInfo);
      EXPECT_EQ(1u, last.initialize.enablePTD);
    }
  }

  TEST_F(nvenc_config, latency_first_rate_control_with_a_one_frame_vbv) {
    struct case_t {
      const char *name;
      int twopass;
      int vbv_increase;
      int custom_vbv;
      NV_ENC_MULTI_PASS multi_pass;
      std::uint32_t vbv_size;
      const char *flags;
    };

    // The buffer holds one frame: 20,000,000 bits a second / 60 = 333,333. An increase of 50
    // percent adds 333,333 * 50 / 100 = 166,666, giving 499,999; both divisions round down.
    // Without support for a custom size the field stays 0 and "vbv+50" is missing from the line,
    // although the setting asks for it.
    const case_t cases[] = {
      {"single pass", 0, 0, 1, NV_ENC_MULTI_PASS_DISABLED, 333333, " async rfi"},
      {"quarter resolution", 1, 0, 1, NV_ENC_TWO_PASS_QUARTER_RESOLUTION, 333333, " async two-pass rfi"},
      {"full resolution", 2, 0, 1, NV_ENC_TWO_PASS_FULL_RESOLUTION, 333333, " async two-pass rfi"},
      {"vbv increase", 0, 50, 1, NV_ENC_MULTI_PASS_DISABLED, 499999, " async vbv+50 rfi"},
      {"no custom vbv", 0, 50, 0, NV_ENC_MULTI_PASS_DISABLED, 0, " async rfi"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      install_gpu([&](winsim::nvenc::gpu_t &gpu) {
        // Has to happen before the open, which is when the encoder decides whether to set a size.
        winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE, c.custom_vbv);
      });
      nvenc::nvenc_settings settings;
      settings.twopass = c.twopass;
      settings.vbv_increase = c.vbv_increase;
      const auto last = opened_with(stream(), settings);
      const auto &rc = last.config.rcParams;
      EXPECT_EQ(NV_ENC_PARAMS_RC_CBR, rc.rateControlMode);
      EXPECT_EQ(20000000u, rc.averageBitRate);
      EXPECT_EQ(c.vbv_size, rc.vbvBufferSize);
      EXPECT_EQ(c.multi_pass, rc.multiPass);
      // Together with the lookahead turned off, this keeps the encoder from holding frames back.
      EXPECT_EQ(1u, rc.zeroReorderDelay);
      EXPECT_EQ(0u, rc.enableLookahead);
      EXPECT_EQ(1u, rc.lowDelayKeyFrameScale);
      EXPECT_EQ(5u, rc.aqStrength) << "the preset's other values stay";
      // No periodic key frames: after the first frame, an IDR frame comes only on request.
      EXPECT_EQ(NVENC_INFINITE_GOPLENGTH, last.config.gopLength);
      // A distance of 1 between P frames means no B frames, which would have to wait for a later
      // picture.
      EXPECT_EQ(1, last.config.frameIntervalP);
      EXPECT_EQ(std::string {"NvEnc: created encoder H.264 P1"} + c.flags, created_line());
    }
  }

  TEST_F(nvenc_config, frame_rates_follow_the_client_display) {
    struct case_t {
      int framerate_x100;
      std::uint32_t numerator;
      std::uint32_t denominator;
    };

    // The rate is in hundredths, and 0 means the client gave none, so the plain 60 is used. NTSC
    // rates become exact fractions: 2997 gives 30000/1001. 23.976 reaches the host cut to 2397 or
    // rounded to 2398, and both must give 24000/1001.
    const case_t cases[] = {
      {0, 60, 1},
      {2997, 30000, 1001},
      {5994, 60000, 1001},
      {11988, 120000, 1001},
      {2397, 24000, 1001},
      {2398, 24000, 1001},
      {6000, 60, 1},
      {14400, 144, 1},
      {5000, 50, 1},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.framerate_x100);
      auto config = stream();
      config.framerateX100 = c.framerate_x100;
      const auto last = opened_with(config);
      // Numerator and denominator are compared separately, so an equal but unreduced fraction such
      // as 6000/100 would fail.
      EXPECT_EQ(c.numerator, last.initialize.frameRateNum);
      EXPECT_EQ(c.denominator, last.initialize.frameRateDen);
    }
  }

  TEST_F(nvenc_config, split_encoding_only_for_hevc_and_av1_on_several_engines) {
    struct case_t {
      const char *name;
      int video_format;
      int engines;
      int split_encode;
      std::uint32_t mode;
      const char *suffix;
    };

    // With H.264 or a single engine the mode stays 0, whatever the setting. Otherwise setting 0
    // disables splitting, 1 leaves it to the driver and 2 forces it.
    const case_t cases[] = {
      {"h264 never", 0, 2, 2, 0, " rfi"},
      {"hevc one engine", 1, 1, 2, 0, " rfi"},
      {"hevc disabled", 1, 2, 0, NV_ENC_SPLIT_DISABLE_MODE, " rfi"},
      {"hevc driver decides", 1, 2, 1, NV_ENC_SPLIT_AUTO_MODE, " rfi sfe-auto"},
      {"hevc enabled", 1, 2, 2, NV_ENC_SPLIT_AUTO_FORCED_MODE, " rfi sfe"},
      {"av1 enabled", 2, 3, 2, NV_ENC_SPLIT_AUTO_FORCED_MODE, " rfi sfe"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      install_gpu([&](winsim::nvenc::gpu_t &gpu) {
        winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_NUM_ENCODER_ENGINES, c.engines);
      });
      nvenc::nvenc_settings settings;
      settings.split_encode = c.split_encode;
      const auto last = opened_with(stream(c.video_format), settings);
      EXPECT_EQ(c.mode, last.initialize.splitEncodeMode);
      const auto line = created_line();
      // Compares the end of the line, so a suffix of " rfi" also proves that no split marker
      // follows it.
      EXPECT_TRUE(line.ends_with(c.suffix)) << line;
    }
  }

  TEST_F(nvenc_config, h264_entropy_coding_and_profile) {
    struct case_t {
      const char *name;
      bool cavlc_setting;
      int cabac_cap;
      NV_ENC_BUFFER_FORMAT format;
      NV_ENC_H264_ENTROPY_CODING_MODE mode;
      const GUID *profile;
      std::uint32_t chroma_format;
    };

    // CAVLC is used when it is asked for or when the GPU lacks CABAC. An AYUV input switches to
    // the High 4:4:4 profile and chroma format 3.
    const case_t cases[] = {
      {"cabac", false, 1, NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC, &NV_ENC_H264_PROFILE_HIGH_GUID, 0},
      {"cavlc asked", true, 1, NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC, &NV_ENC_H264_PROFILE_HIGH_GUID, 0},
      {"no cabac", false, 0, NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC, &NV_ENC_H264_PROFILE_HIGH_GUID, 0},
      {"4:4:4", false, 1, NV_ENC_BUFFER_FORMAT_AYUV, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC, &NV_ENC_H264_PROFILE_HIGH_444_GUID, 3},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      install_gpu([&](winsim::nvenc::gpu_t &gpu) {
        winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_SUPPORT_CABAC, c.cabac_cap);
      });
      nvenc::nvenc_settings settings;
      settings.h264_cavlc = c.cavlc_setting;
      const auto last = opened_with(stream(), settings, c.format);
      const auto &h264 = last.config.encodeCodecConfig.h264Config;
      EXPECT_EQ(c.mode, h264.entropyCodingMode);
      EXPECT_TRUE(last.config.profileGUID == *c.profile);
      EXPECT_EQ(c.chroma_format, h264.chromaFormatIDC);
      // Parameter sets are repeated in the stream, so a decoder can start from a later IDR frame
      // without having seen the first.
      EXPECT_EQ(1u, h264.repeatSPSPPS);
      EXPECT_EQ(NVENC_INFINITE_GOPLENGTH, h264.idrPeriod);
      // Mode 3 takes the next field as the number of slices in a picture, here one.
      EXPECT_EQ(3u, h264.sliceMode);
      EXPECT_EQ(1u, h264.sliceModeData);
      // A frame predicts from one reference, even though more are kept; the others serve as a way
      // back after an invalidation.
      EXPECT_EQ(NV_ENC_NUM_REF_FRAMES_1, h264.numRefL0);
    }
  }

  TEST_F(nvenc_config, reference_buffers_and_rfi) {
    struct case_t {
      const char *name;
      int video_format;
      int num_ref_frames;
      int multiple_refs;
      std::uint32_t dpb_size;
      bool rfi;
    };

    // Without a count from the client H.264 and HEVC keep 5 frames and AV1 keeps 8. A GPU without
    // multiple references gets 1, even when the client asked for 4, and reference invalidation is
    // then off, as no older frame would be left to predict from.
    const case_t cases[] = {
      {"h264 default", 0, 0, 1, 5, true},
      {"hevc default", 1, 0, 1, 5, true},
      {"av1 default", 2, 0, 1, 8, true},
      {"client's count", 1, 3, 1, 3, true},
      {"one reference only", 0, 4, 0, 1, false},
      {"av1 one reference only", 2, 0, 0, 1, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      install_gpu([&](winsim::nvenc::gpu_t &gpu) {
        winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES, c.multiple_refs);
      });
      auto config = stream(c.video_format);
      config.numRefFrames = c.num_ref_frames;
      nvenc::nvenc_d3d11_native encoder {device};
      ASSERT_TRUE(open(encoder, config));
      const auto codec = winsim::nvenc::last().config.encodeCodecConfig;
      // The codec configurations share a union, so only the member of the codec just opened may be
      // read, and the field's name differs between them.
      const auto sent = c.video_format == 0 ? codec.h264Config.maxNumRefFrames : c.video_format == 1 ? codec.hevcConfig.maxNumRefFramesInDPB : codec.av1Config.maxNumRefFramesInDPB;
      EXPECT_EQ(c.dpb_size, sent);
      EXPECT_EQ(c.dpb_size, encoder.session_parameters().dpb_size);
      EXPECT_EQ(c.rfi, encoder.session_parameters().rfi_enabled);
      // The log line must agree with the session's own flag; " rfi" is the last word here, since
      // no later option is on.
      EXPECT_EQ(c.rfi, created_line().ends_with(" rfi"));
    }
  }

  TEST_F(nvenc_config, av1_tiles_from_slices) {
    // For 5 slices log2 is 2.32 and half of it 1.16, so there are 2^2 = 4 rows and 2^1 = 2
    // columns. The product need not equal the request: 15 slices give 8 tiles and 17 give 32. A
    // single slice is the exception to the formula and leaves both fields at 0.
    struct case_t {
      int slices;
      std::uint32_t rows;
      std::uint32_t columns;
    };

    // Rows 2^ceil(log2(s)/2), columns 2^floor(log2(s)/2).
    const case_t cases[] = {
      {1, 0, 0},
      {2, 2, 1},
      {3, 2, 1},
      {4, 2, 2},
      {5, 4, 2},
      {6, 4, 2},
      {7, 4, 2},
      {8, 4, 2},
      {15, 4, 2},
      {16, 4, 4},
      {17, 8, 4},
      {24, 8, 4},
      {31, 8, 4},
      {32, 8, 4},
      {64, 8, 8},
      {255, 16, 8},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.slices);
      auto config = stream(2);
      config.slicesPerFrame = c.slices;
      const auto av1 = opened_with(config).config.encodeCodecConfig.av1Config;
      EXPECT_EQ(c.rows, av1.numTileRows);
      EXPECT_EQ(c.columns, av1.numTileColumns);
      EXPECT_EQ(1u, av1.repeatSeqHdr);
      EXPECT_EQ(NV_ENC_NUM_REF_FRAMES_1, av1.numFwdRefs);
    }
  }

  TEST_F(nvenc_config, intra_refresh_when_asked_and_supported) {
    struct case_t {
      const char *name;
      int video_format;
      int supported;
      int single_slice;
      bool enabled;
      const char *line;
    };

    // Missing single-slice support costs only that option and a warning. Missing intra refresh
    // logs an error, but the encoder still opens without it. For AV1 the request is passed over
    // without a line.
    const case_t cases[] = {
      {"h264", 0, 1, 1, true, nullptr},
      {"hevc without single slice", 1, 1, 0, true, "Warning: NvEnc: Single Slice Intra Refresh not supported"},
      {"unsupported", 0, 0, 1, false, "Error: NvEnc: Client asked for intra-refresh but the encoder does not support intra-refresh"},
      {"av1 ignores it", 2, 0, 0, false, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      install_gpu([&](winsim::nvenc::gpu_t &gpu) {
        winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_SUPPORT_INTRA_REFRESH, c.supported);
        winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH, c.single_slice);
      });
      // A capture for this row alone, as the last check requires that no line about intra refresh
      // is present.
      test_support::log_capture_t case_log;
      auto config = stream(c.video_format);
      config.enableIntraRefresh = 1;
      const auto codec = opened_with(config).config.encodeCodecConfig;
      if (c.video_format == 0) {
        EXPECT_EQ(c.enabled, codec.h264Config.enableIntraRefresh == 1);
        EXPECT_EQ(c.enabled ? 300u : 0u, codec.h264Config.intraRefreshPeriod);
        // One frame less than the period: the refresh is spread over 299 frames of each 300.
        EXPECT_EQ(c.enabled ? 299u : 0u, codec.h264Config.intraRefreshCnt);
        EXPECT_EQ(c.enabled ? 1u : 0u, codec.h264Config.outputRecoveryPointSEI);
        EXPECT_EQ(c.enabled && c.single_slice ? 1u : 0u, codec.h264Config.singleSliceIntraRefresh);
      } else if (c.video_format == 1) {
        // The one HEVC row has no single-slice support, so refresh is expected on and the
        // single-slice flag off.
        EXPECT_EQ(1u, codec.hevcConfig.enableIntraRefresh);
        EXPECT_EQ(0u, codec.hevcConfig.singleSliceIntraRefresh);
      } else {
        EXPECT_EQ(0u, codec.av1Config.enableIntraRefresh);
      }
      if (c.line) {
        EXPECT_TRUE(case_log.contains(c.line)) << case_log.text();
      } else {
        // Leaves out the first letter to match both "Intra" and "intra".
        EXPECT_FALSE(case_log.contains("ntra"));
      }
    }
  }

  TEST_F(nvenc_config, colour_description_and_bit_depth) {
    // In the order primaries, transfer, matrix, full range: BT.2020 colours with the PQ curve in
    // the numbers of the video standards. The three codes are not all equal, so mixing up the
    // transfer with a neighbour would show.
    const nvenc::vui_colorspace pq {9, 16, 9, 1};
    for (int video_format : {0, 1}) {
      SCOPED_TRACE(video_format);
      const auto format = video_format == 1 ? NV_ENC_BUFFER_FORMAT_YUV420_10BIT : NV_ENC_BUFFER_FORMAT_NV12;
      const auto codec = opened_with(stream(video_format), {}, format, pq).config.encodeCodecConfig;
      // NVENC uses one structure type for both codecs, so a single reference can serve either.
      const auto &vui = video_format == 0 ? codec.h264Config.h264VUIParameters : codec.hevcConfig.hevcVUIParameters;
      EXPECT_EQ(1u, vui.videoSignalTypePresentFlag);
      EXPECT_EQ(NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED, vui.videoFormat);
      EXPECT_EQ(1u, vui.videoFullRangeFlag);
      EXPECT_EQ(1u, vui.colourDescriptionPresentFlag);
      EXPECT_EQ(9, vui.colourPrimaries);
      EXPECT_EQ(16, vui.transferCharacteristics);
      EXPECT_EQ(9, vui.colourMatrix);
      EXPECT_EQ(1u, vui.chromaSampleLocationFlag);
      EXPECT_EQ(1u, vui.bitstreamRestrictionFlag);
    }
    // Still the HEVC open, because the loop ends with format 1. These two checks must stay ahead
    // of the AV1 open below, which replaces the record.
    EXPECT_EQ(NV_ENC_BIT_DEPTH_10, winsim::nvenc::last().config.encodeCodecConfig.hevcConfig.outputBitDepth);
    EXPECT_EQ(NV_ENC_BIT_DEPTH_10, winsim::nvenc::last().config.encodeCodecConfig.hevcConfig.inputBitDepth);

    // AV1 has no VUI block; the same values go into fields of its own configuration. AYUV input
    // makes the chroma format 3.
    const auto av1 = opened_with(stream(2), {}, NV_ENC_BUFFER_FORMAT_AYUV, pq).config.encodeCodecConfig.av1Config;
    EXPECT_EQ(9, av1.colorPrimaries);
    EXPECT_EQ(16, av1.transferCharacteristics);
    EXPECT_EQ(9, av1.matrixCoefficients);
    EXPECT_EQ(1u, av1.colorRange);
    EXPECT_EQ(0u, av1.chromaSamplePosition);
    EXPECT_EQ(3u, av1.chromaFormatIDC);
  }

  TEST_F(nvenc_config, the_created_line_lists_every_option_in_order) {
    install_gpu([](winsim::nvenc::gpu_t &gpu) {
      // Splitting needs more than one engine; with a single one " sfe" would be missing from the
      // line.
      winsim::nvenc::set_cap(gpu, NV_ENC_CAPS_NUM_ENCODER_ENGINES, 2);
    });
    nvenc::nvenc_settings settings;
    settings.preset = 4;
    settings.twopass = 2;
    settings.vbv_increase = 20;
    settings.weighted_prediction = true;
    settings.spatial_aq = true;
    settings.qpmin_enabled = true;
    settings.filler_data = true;
    settings.split_encode = 2;
    const auto last = opened_with(stream(1), settings, NV_ENC_BUFFER_FORMAT_YUV420_10BIT);
    // The whole line is compared, so a new option or a change of order has to be reflected here.
    // The 23 is the default minimum QP for HEVC, as the test only switches the limit on.
    EXPECT_EQ("NvEnc: created encoder HEVC P4 async 10-bit two-pass vbv+20 rfi weighted-prediction spatial-aq qpmin=23 filler-data sfe", created_line());
    EXPECT_EQ(1u, last.config.rcParams.enableMinQP);
    EXPECT_EQ(23u, last.config.rcParams.minQP.qpIntra);
    EXPECT_EQ(1u, last.config.encodeCodecConfig.hevcConfig.enableFillerDataInsertion);
    // 20,000,000 bits / 8 / 60 frames = 41,667 bytes. The 20 percent added to the VBV does not
    // enter into it.
    EXPECT_TRUE(log.contains("Debug: NvEnc: requested encoded frame size 41.67 kB\n")) << log.text();
  }

  TEST_F(nvenc_config, rates_that_do_not_fit_nvenc_are_refused_and_leave_nothing_open) {
    struct case_t {
      const char *name;
      int framerate;
      int bitrate_kbps;
      int vbv_increase;
      bool opens;
      const char *line;
    };

    // 4,294,967,295 / 1000 gives 4,294,967 kbit/s, or 4,294,967,000 bit/s, which still fits 32
    // bits; one kbit/s more does not.
    const int largest_kbps = static_cast<int>(std::numeric_limits<std::uint32_t>::max() / 1000);
    // At 1 fps the one-frame buffer is as large as the bitrate, so the largest bitrate just fits,
    // and an increase of 100 percent doubles it to 8,589,934,000, past 32 bits. The bitrate itself
    // is valid in that row, so the buffer check is what refuses it.
    const case_t cases[] = {
      {"frame rate 0", 0, 20000, 0, false, "Error: NvEnc: frame rate must be at least 1, requested 0"},
      {"negative frame rate", -5, 20000, 0, false, "Error: NvEnc: frame rate must be at least 1, requested -5"},
      {"largest bitrate", 1, largest_kbps, 0, true, nullptr},
      {"bitrate beyond 32 bits", 60, largest_kbps + 1, 0, false, "kbit/s is outside what NVENC accepts"},
      {"vbv beyond 32 bits", 1, largest_kbps, 100, false, "bits is outside what NVENC accepts"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t case_log;
      auto config = stream();
      config.framerate = c.framerate;
      config.bitrate = c.bitrate_kbps;
      nvenc::nvenc_settings settings;
      settings.vbv_increase = c.vbv_increase;
      nvenc::nvenc_d3d11_native encoder {device};
      winsim::nvenc::clear_calls();
      EXPECT_EQ(c.opens, open(encoder, config, settings));
      if (c.line) {
        EXPECT_TRUE(case_log.contains(c.line)) << case_log.text();
        // Checked only for refused streams; in the row that opens, the session is still alive
        // here.
        EXPECT_TRUE(nothing_alive());
      } else {
        EXPECT_EQ(static_cast<std::uint32_t>(largest_kbps) * 1000u, winsim::nvenc::last().config.rcParams.vbvBufferSize);
      }
    }
    winsim::nvenc::clear_calls();
    nvenc::nvenc_d3d11_native encoder {device};
    auto config = stream();
    config.framerate = 0;
    EXPECT_FALSE(open(encoder, config));
    auto names = winsim::nvenc::call_names();
    // The frame rate is refused before a session is opened, not by closing one afterwards.
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "NvEncOpenEncodeSessionEx"));
  }

  // Gives each test an open session that keeps 8 reference frames, with the calls of the open
  // already cleared, so the recorded calls are those of the test itself.
  class nvenc_encode: public nvenc_world {
  protected:
    void SetUp() override {
      // Comes first, as the encoder below is built on the device that the base fixture provides.
      nvenc_world::SetUp();
      encoder = std::make_unique<nvenc::nvenc_d3d11_native>(device);
      auto config = stream();
      config.numRefFrames = 8;
      ASSERT_TRUE(open(*encoder, config));
      winsim::nvenc::clear_calls();
    }

    void TearDown() override {
      // The encoder closes its session in the destructor, so it has to go while the scripted
      // runtime is still set up.
      encoder.reset();
      nvenc_world::TearDown();
    }

    std::unique_ptr<nvenc::nvenc_d3d11_native> encoder;
  };

  TEST_F(nvenc_encode, maps_encodes_waits_locks_copies_unlocks_and_unmaps) {
    paint(encoder->input_texture(), 3);
    auto frame = encoder->encode(1, false);
    EXPECT_EQ(encode_order, winsim::nvenc::call_names());
    const auto bytes = winsim::dxgi::texture_bytes(encoder->input_texture());
    // The scripted bitstream depends on the texture's bytes, the frame index and the IDR flag, so
    // equality shows that the right picture was encoded and its output copied whole.
    EXPECT_EQ(winsim::nvenc::bitstream_for(bytes.data(), bytes.size(), 1, true), frame.data);
    EXPECT_EQ(1u, frame.frame_index);
    // The first frame of a session is an IDR frame without being asked for; the picture flags
    // checked below are therefore 0.
    EXPECT_TRUE(frame.idr);
    EXPECT_FALSE(frame.first_after_invalidation);
    EXPECT_TRUE(log.contains("Debug: NvEnc: idr frame 1\n"));

    const auto picture = winsim::nvenc::last().picture;
    EXPECT_EQ(1920u, picture.inputWidth);
    EXPECT_EQ(1080u, picture.inputHeight);
    EXPECT_EQ(0u, picture.inputPitch);
    EXPECT_EQ(0u, picture.encodePicFlags);
    EXPECT_EQ(NV_ENC_BUFFER_FORMAT_NV12, picture.bufferFmt);
    EXPECT_EQ(NV_ENC_PIC_STRUCT_FRAME, picture.pictureStruct);
    EXPECT_NE(nullptr, picture.completionEvent);
    // The lock need not wait, because the encoder has already waited for the completion event.
    EXPECT_EQ(1u, winsim::nvenc::last().lock.doNotWait);

    // Different content in the same texture: the registration made at the open has to pick it up
    // without a new one.
    paint(encoder->input_texture(), 4);
    frame = encoder->encode(2, false);
    EXPECT_FALSE(frame.idr);
    const auto repainted = winsim::dxgi::texture_bytes(encoder->input_texture());
    EXPECT_EQ(winsim::nvenc::bitstream_for(repainted.data(), repainted.size(), 2, false), frame.data);

    // Asking for an IDR frame in mid-stream sets the force flag, unlike the first frame.
    frame = encoder->encode(3, true);
    EXPECT_TRUE(frame.idr);
    EXPECT_EQ(static_cast<std::uint32_t>(NV_ENC_PIC_FLAG_FORCEIDR), winsim::nvenc::last().picture.encodePicFlags);
    EXPECT_EQ(0, winsim::nvenc::alive().mappings);
  }

  TEST_F(nvenc_encode, unmaps_after_every_failure_that_follows_a_successful_map) {
    struct case_t {
      const char *function;
      bool frame_returned;
      bool unmapped;
      const char *line;
    };

    // A failed map leaves nothing to unmap. If encoding or locking fails, there is no data but the
    // input is released. When unlocking or unmapping fails, the data has already been copied, so
    // the frame is returned and the error only logged.
    const case_t cases[] = {
      {"NvEncMapInputResource", false, false, "Error: NvEnc: NvEncMapInputResource() failed: NV_ENC_ERR_MAP_FAILED"},
      {"NvEncEncodePicture", false, true, "Error: NvEnc: NvEncEncodePicture() failed: NV_ENC_ERR_MAP_FAILED"},
      {"NvEncLockBitstream", false, true, "Error: NvEnc: NvEncLockBitstream() failed: NV_ENC_ERR_MAP_FAILED"},
      {"NvEncUnlockBitstream", true, true, "Error: NvEnc: NvEncUnlockBitstream() failed: NV_ENC_ERR_MAP_FAILED"},
      {"NvEncUnmapInputResource", true, true, "Error: NvEnc: NvEncUnmapInputResource() failed: NV_ENC_ERR_MAP_FAILED"},
    };
    // Runs on across the rows, since they share one session and a failed frame must not spoil the
    // next.
    std::uint64_t frame_index = 1;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      test_support::log_capture_t case_log;
      winsim::nvenc::clear_calls();
      winsim::fail_next(c.function, NV_ENC_ERR_MAP_FAILED);
      const auto frame = encoder->encode(frame_index++, false);
      EXPECT_EQ(c.frame_returned, !frame.data.empty());
      auto names = winsim::nvenc::call_names();
      // Looks for the call, not its success: in the last row the unmap is made and fails.
      EXPECT_EQ(c.unmapped, std::find(names.begin(), names.end(), "NvEncUnmapInputResource") != names.end());
      EXPECT_TRUE(case_log.contains(c.line + std::string {"\n"})) << case_log.text();
    }
  }

  TEST_F(nvenc_encode, a_withheld_completion_is_a_timeout_and_the_input_is_unmapped) {
    // Takes effect on the session already open, as the runtime consults it while encoding.
    install_gpu([](winsim::nvenc::gpu_t &gpu) {
      gpu.signal_completion = false;
    });
    EXPECT_TRUE(encoder->encode(7, false).data.empty());
    EXPECT_TRUE(log.contains("Error: NvEnc: frame 7 encode wait timeout\n"));
    auto names = winsim::nvenc::call_names();
    // The bitstream is not complete after a timeout, so it must not be locked; the input is
    // unmapped as the last call.
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "NvEncLockBitstream"));
    EXPECT_EQ("NvEncUnmapInputResource", names.back());
  }

  TEST_F(nvenc_encode, nothing_is_encoded_after_close) {
    encoder->close_session();
    winsim::nvenc::clear_calls();
    EXPECT_TRUE(encoder->encode(1, false).data.empty());
    // An encode on a closed session must not reach the runtime at all.
    EXPECT_TRUE(winsim::nvenc::calls().empty());
  }

  using nvenc_rfi = nvenc_encode;

  TEST_F(nvenc_rfi, invalidates_up_to_the_last_encoded_frame_or_asks_for_an_idr_frame) {
    struct case_t {
      const char *name;
      std::uint64_t first;
      std::uint64_t last;
      bool result;
      std::vector<std::uint64_t> invalidated;
    };

    // Frame 15 is the newest. A request for 10-12 goes on to 15, because 13 to 15 may be built on
    // the damaged frames. 9 to 15 are 7 frames and fit a buffer of 8, while 8 to 15 are 8 and
    // leave no good reference. 16-16 lies just past the end, 15 - 16 + 1 = 0 frames; for 20 the
    // same unsigned sum would wrap to a huge count.
    const case_t cases[] = {
      {"10-12 after 15", 10, 12, true, {10, 11, 12, 13, 14, 15}},
      {"backwards", 12, 10, false, {}},
      {"20-25 wraps", 20, 25, false, {}},
      {"16-16 is nothing to do", 16, 16, true, {}},
      {"8 frames fill the buffer", 8, 9, false, {}},
      {"7 frames fit", 9, 9, true, {9, 10, 11, 12, 13, 14, 15}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto config = stream();
      config.numRefFrames = 8;
      // Opened again on the same object, so each row starts from a fresh frame history.
      ASSERT_TRUE(open(*encoder, config));
      for (std::uint64_t index = 1; index <= 15; ++index) {
        ASSERT_FALSE(encoder->encode(index, false).data.empty());
      }
      winsim::nvenc::clear_calls();
      EXPECT_EQ(c.result, encoder->invalidate_refs(c.first, c.last));
      EXPECT_EQ(c.invalidated, invalidated_frames());
      // Expected in each row, the refused ones too: the mark says that a request was dealt with,
      // not that it succeeded. It is given to one frame only, as the next line shows.
      EXPECT_TRUE(encoder->encode(16, false).first_after_invalidation);
      EXPECT_FALSE(encoder->encode(17, false).first_after_invalidation);
    }
  }

  TEST_F(nvenc_rfi, a_range_already_handled_is_answered_at_once) {
    for (std::uint64_t index = 1; index <= 15; ++index) {
      encoder->encode(index, false);
    }
    ASSERT_TRUE(encoder->invalidate_refs(10, 12));
    // Takes up the mark of the first request, so that the last check of this test can tell whether
    // the second one sets it again.
    EXPECT_TRUE(encoder->encode(16, false).first_after_invalidation);
    winsim::nvenc::clear_calls();
    // The first request covered 10 up to 15, the newest frame then, so 11-14 lies within it. The
    // answer is true without a call to the runtime and without marking another frame.
    EXPECT_TRUE(encoder->invalidate_refs(11, 14));
    EXPECT_TRUE(winsim::nvenc::calls().empty());
    EXPECT_TRUE(log.contains("Debug: NvEnc: rfi request 11-14 already done\n"));
    EXPECT_FALSE(encoder->encode(17, false).first_after_invalidation);
  }

  TEST_F(nvenc_rfi, a_buffer_of_five_refuses_a_range_of_five) {
    auto config = stream();
    config.numRefFrames = 5;
    ASSERT_TRUE(open(*encoder, config));
    for (std::uint64_t index = 1; index <= 15; ++index) {
      encoder->encode(index, false);
    }
    winsim::nvenc::clear_calls();
    // 12 to 15 are 4 frames, one less than the buffer holds, so a good reference remains.
    EXPECT_TRUE(encoder->invalidate_refs(12, 12));
    EXPECT_EQ((std::vector<std::uint64_t> {12, 13, 14, 15}), invalidated_frames());
    winsim::nvenc::clear_calls();
    // 11 is outside the range handled above, so it is not answered as already done. 11 to 15 are 5
    // frames, the whole buffer, and none may be invalidated.
    EXPECT_FALSE(encoder->invalidate_refs(11, 11));
    EXPECT_TRUE(log.contains("Debug: NvEnc: rfi request too large, generating IDR\n"));
    EXPECT_TRUE(invalidated_frames().empty());
  }

  TEST_F(nvenc_rfi, a_failed_invalidation_or_no_support_asks_for_an_idr_frame) {
    for (std::uint64_t index = 1; index <= 15; ++index) {
      encoder->encode(index, false);
    }
    winsim::fail_next("NvEncInvalidateRefFrames", NV_ENC_ERR_GENERIC);
    EXPECT_FALSE(encoder->invalidate_refs(14, 14));
    // The line names the frame whose invalidation failed.
    EXPECT_TRUE(log.contains("Error: NvEnc: NvEncInvalidateRefFrames() 14 failed: NV_ENC_ERR_GENERIC\n"));

    // Each capability is taken away in turn, since lacking either one is enough to turn reference
    // invalidation off.
    for (auto cap : {NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES}) {
      SCOPED_TRACE(cap);
      install_gpu([&](winsim::nvenc::gpu_t &gpu) {
        winsim::nvenc::set_cap(gpu, cap, 0);
      });
      // The capabilities count from the next open, so the session has to be opened again after the
      // change.
      ASSERT_TRUE(open(*encoder));
      for (std::uint64_t index = 1; index <= 3; ++index) {
        encoder->encode(index, false);
      }
      winsim::nvenc::clear_calls();
      EXPECT_FALSE(encoder->invalidate_refs(2, 2));
      EXPECT_TRUE(invalidated_frames().empty());
      // Without support the request leaves no mark, unlike one refused for its range.
      EXPECT_FALSE(encoder->encode(4, false).first_after_invalidation);
    }
  }
}  // namespace
