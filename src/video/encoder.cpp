/**
 * @file src/video/encoder.cpp
 * @brief The five encoder descriptors and their option lists.
 */
#include "src/video/encoder.h"

#include <cstdint>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include "src/config/config.h"
#include "src/core/logging.h"

namespace video {
  namespace {
    // Translates an FFmpeg device type into the memory type the display captures into: D3D11VA
    // gives dxgi and NONE gives system. Another device type gives -1 cast to the enum; the
    // descriptors built below pass just the two handled types.
    platf::mem_type_e memory_type_for(int base_device_type) {
      if (base_device_type == AV_HWDEVICE_TYPE_D3D11VA) {
        return platf::mem_type_e::dxgi;
      }
      return base_device_type == AV_HWDEVICE_TYPE_NONE ? platf::mem_type_e::system : static_cast<platf::mem_type_e>(-1);
    }

    // AV_PIX_FMT_NONE also ends in the default case, so a descriptor that passes it for a depth or
    // chroma gets `unknown` in the matching platform field.
    platf::pixel_format_e platform_format_for(int av_format) {
      switch (av_format) {
        case AV_PIX_FMT_YUV420P:
          return platf::pixel_format_e::yuv420p;
        case AV_PIX_FMT_YUV420P10LE:
          return platf::pixel_format_e::yuv420p10;
        case AV_PIX_FMT_NV12:
          return platf::pixel_format_e::nv12;
        case AV_PIX_FMT_P010LE:
          return platf::pixel_format_e::p010;
        default:
          // FFmpeg 5.1 has neither VUYX nor XV30LE, so "ayuv" and "y410" never arise here.
          return platf::pixel_format_e::unknown;
      }
    }

    /** Pixel formats FFmpeg 5.1 lacks: their numbers in later builds, which this build never matches. */
    constexpr int av_pix_fmt_vuyx = 208;
    constexpr int av_pix_fmt_xv30le = 214;

    // Runs when an option dictionary is built, not when the descriptor is, so it sees the log
    // level in force at that moment. Levels 1 and below give 1.
    int amf_log_to_dbg() {
      return config::general.min_log_level <= 1 ? 1 : 0;
    }

    // With `qsv_slow_hevc` set, the fallback list turns the common list's "low_power" from 1 to 0.
    // Without it the callback gives 1 again, so the fallback options equal the normal ones.
    int qsv_hevc_fallback_low_power() {
      return config::video.qsv_slow_hevc ? 0 : 1;
    }

    // `quality`, `rc` and `usage` are stored as pointers and read at each dictionary build, so
    // they must outlive the descriptor. A setting without a value leaves its option out of the
    // dictionary.
    option_list_t amf_common(int latency_hevc_h264, bool is_av1, bool is_hevc, std::optional<int> *quality, std::optional<int> *rc, std::optional<int> *usage) {
      option_list_t list;
      list.emplace_back("filler_data", 0);
      list.emplace_back("forced_idr", 1);
      if (is_av1) {
        // AV1 takes the latency mode by name, so `latency_hevc_h264` is ignored here and the 0
        // passed by make_amdvce has no effect.
        list.emplace_back("latency", std::string {"lowest_latency"});
      } else {
        list.emplace_back("latency", latency_hevc_h264);
      }
      list.emplace_back("async_depth", 1);
      // The frame-skipping option has a different name in the H.264 encoder; both names are set to
      // 0.
      if (is_av1 || is_hevc) {
        list.emplace_back("skip_frame", 0);
      } else {
        list.emplace_back("frame_skipping", 0);
      }
      list.emplace_back("log_to_dbg", std::function<int()> {amf_log_to_dbg});
      if (is_hevc) {
        list.emplace_back("gops_per_idr", 1);
        list.emplace_back("header_insertion_mode", std::string {"idr"});
      }
      list.emplace_back("preencode", &config::video.amd_preanalysis);
      list.emplace_back("quality", quality);
      list.emplace_back("rc", rc);
      list.emplace_back("usage", usage);
      if (!is_av1) {
        list.emplace_back("vbaq", &config::video.amd_vbaq);
      }
      list.emplace_back("enforce_hrd", &config::video.amd_enforce_hrd);
      if (is_hevc) {
        // The level depends on the stream's size and rate, so it is stored as a callback that
        // receives the stream's config when the options are applied.
        list.emplace_back("level", std::function<std::string(const config_t &)> {amd_hevc_level});
      }
      return list;
    }

    // The preset is stored as a pointer to the setting and follows later config changes, while the
    // pairs in `extra` are copied as fixed integers.
    option_list_t qsv_common(std::initializer_list<std::pair<const char *, int>> extra) {
      option_list_t list;
      list.emplace_back("preset", &config::video.qsv_preset);
      for (const auto &[name, value] : extra) {
        list.emplace_back(name, value);
      }
      return list;
    }

    option_list_t mf_common() {
      option_list_t list;
      list.emplace_back("hw_encoding", 1);
      list.emplace_back("rate_control", std::string {"cbr"});
      list.emplace_back("scenario", std::string {"display_remoting"});
      return list;
    }

    option_list_t one(const char *name, int value) {
      option_list_t list;
      list.emplace_back(name, value);
      return list;
    }

    // The names are copied into std::string fields, so a missing encoder must be passed as "" and
    // not as a null pointer.
    void name_codecs(encoder_t &encoder, const char *av1, const char *hevc, const char *h264) {
      encoder.av1.name = av1;
      encoder.hevc.name = hevc;
      encoder.h264.name = h264;
    }

    // The option lists stay empty, so apply_codec_options adds nothing to a dictionary for this
    // descriptor.
    encoder_t make_nvenc() {
      encoder_t encoder;
      encoder.name = "nvenc";
      encoder.platform_formats = std::make_unique<encoder_platform_formats_nvenc>(platf::mem_type_e::dxgi, platf::pixel_format_e::nv12, platf::pixel_format_e::p010, platf::pixel_format_e::ayuv, platf::pixel_format_e::yuv444p16);
      name_codecs(encoder, "av1_nvenc", "hevc_nvenc", "h264_nvenc");
      encoder.flags = ASYNC_CAPTURE | RFI_SUPPORT | MAY_SUPPORT_YUV444 | DETACHED_TEARDOWN;
      return encoder;
    }

    // Capture uses D3D11VA and the encoder a QSV device type named as derived from it. The option
    // lists hold fixed integers, pointers to settings and one callback.
    encoder_t make_quicksync() {
      encoder_t encoder;
      encoder.name = "quicksync";
      encoder.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_QSV, AV_PIX_FMT_QSV, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, av_pix_fmt_vuyx, av_pix_fmt_xv30le, d3d11_hwdevice_init);
      name_codecs(encoder, "av1_qsv", "hevc_qsv", "h264_qsv");
      encoder.av1.common = qsv_common({{"forced_idr", 1}, {"async_depth", 1}, {"low_delay_brc", 1}, {"low_power", 1}});
      encoder.av1.sdr = one("profile", 1);
      encoder.av1.hdr = one("profile", 1);
      encoder.av1.sdr444 = one("profile", 2);
      encoder.av1.hdr444 = one("profile", 2);
      encoder.hevc.common = qsv_common({{"forced_idr", 1}, {"async_depth", 1}, {"low_delay_brc", 1}, {"low_power", 1}, {"recovery_point_sei", 0}, {"pic_timing_sei", 0}});
      encoder.hevc.sdr = one("profile", 1);
      encoder.hevc.hdr = one("profile", 2);
      encoder.hevc.sdr444 = one("profile", 4);
      // For a 4:4:4 HDR stream `hdr` first sets "profile" to 2 and `hdr444` then sets it to 4, so
      // 4 is what the encoder sees.
      encoder.hevc.hdr444 = one("profile", 4);
      encoder.hevc.fallback.emplace_back("low_power", std::function<int()> {qsv_hevc_fallback_low_power});
      encoder.h264.common.emplace_back("preset", &config::video.qsv_preset);
      encoder.h264.common.emplace_back("cavlc", &config::video.qsv_coder);
      for (const auto &[name, value] : {std::pair {"forced_idr", 1}, {"async_depth", 1}, {"low_delay_brc", 1}, {"low_power", 1}, {"recovery_point_sei", 0}, {"vcm", 1}, {"pic_timing_sei", 0}, {"max_dec_frame_buffering", 1}}) {
        encoder.h264.common.emplace_back(name, value);
      }
      // H.264 gets no `hdr` or `hdr444` list. The probe clears DYNAMIC_RANGE for H.264, so no HDR
      // profile is offered here.
      encoder.h264.sdr = one("profile", 100);
      encoder.h264.sdr444 = one("profile", 244);
      // Unlike the HEVC fallback, this one sets "low_power" to 0 whatever `qsv_slow_hevc` says.
      encoder.h264.fallback = one("low_power", 0);
      encoder.flags = ASYNC_CAPTURE | VBR_AS_CBR | UNOFFICIAL_COMPLIANCE | NO_RC_BUFFER | MAY_SUPPORT_YUV444;
      return encoder;
    }

    encoder_t make_amdvce() {
      encoder_t encoder;
      encoder.name = "amdvce";
      // Both 4:4:4 formats are NONE and so become `unknown`, which matches the absence of
      // MAY_SUPPORT_YUV444 from the flags below.
      encoder.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, d3d11_hwdevice_init);
      name_codecs(encoder, "av1_amf", "hevc_amf", "h264_amf");
      // This must stay a reference. The option lists keep the addresses of its fields, and the
      // addresses of a local copy would dangle once the function returns.
      auto &settings = config::video;
      encoder.av1.common = amf_common(0, true, false, &settings.amd_quality_av1, &settings.amd_rc_av1, &settings.amd_usage_av1);
      encoder.hevc.common = amf_common(1, false, true, &settings.amd_quality_hevc, &settings.amd_rc_hevc, &settings.amd_usage_hevc);
      encoder.h264.common = amf_common(1, false, false, &settings.amd_quality_h264, &settings.amd_rc_h264, &settings.amd_usage_h264);
      // In the fallback, usage 2 replaces the configured usage, and is also set when that setting
      // has no value.
      encoder.h264.fallback = one("usage", 2);
      encoder.flags = ASYNC_CAPTURE;
      return encoder;
    }

    encoder_t make_mediafoundation() {
      encoder_t encoder;
      encoder.name = "mediafoundation";
      // The 10-bit format is NONE, so `format_10bit_420` becomes `unknown` for this descriptor.
      encoder.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_D3D11, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, d3d11_hwdevice_init);
      name_codecs(encoder, "av1_mf", "hevc_mf", "h264_mf");
      encoder.av1.common = mf_common();
      encoder.hevc.common = mf_common();
      encoder.h264.common = mf_common();
      encoder.flags = ASYNC_CAPTURE | FIXED_GOP_120;
      return encoder;
    }

    encoder_t make_software() {
      encoder_t encoder;
      encoder.name = "software";
      // The null initializer becomes an empty std::function. Code that calls `init_hardware_input`
      // has to test it first, since calling an empty one throws std::bad_function_call.
      encoder.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_NONE, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10LE, nullptr);
      name_codecs(encoder, "", "libx265", "libx264");
      encoder.av1.common.emplace_back("svtav1-params", std::string {"keyint=-1:pred-struct=1:force-key-frames=1:mbr=0"});
      encoder.av1.common.emplace_back("preset", &config::video.svtav1_preset);
      encoder.hevc.common.emplace_back("forced-idr", 1);
      encoder.hevc.common.emplace_back("x265-params", std::string {"info=0:keyint=-1"});
      encoder.hevc.common.emplace_back("preset", &config::video.sw_preset);
      encoder.hevc.common.emplace_back("tune", &config::video.sw_tune);
      encoder.h264.common.emplace_back("preset", &config::video.sw_preset);
      encoder.h264.common.emplace_back("tune", &config::video.sw_tune);
      // H264_CODEC_ONLY keeps the probe from trying HEVC and AV1 unless their modes are set to 2
      // or 3. REPROBE_EACH_LAUNCH stops select_encoder from reusing this descriptor without new
      // trials.
      encoder.flags = ASYNC_CAPTURE | H264_CODEC_ONLY | REPROBE_EACH_LAUNCH | MAY_SUPPORT_YUV444;
      return encoder;
    }
  }  // namespace

  // The switch has no default case, so a compiler can warn when a new enumerator is not handled.
  // MAX_CAPABILITY and out-of-range values reach the final return.
  const char *capability_name(encoder_capability_e capability) {
    switch (capability) {
      case PASSED:
        return "PASSED";
      case REF_FRAMES_RESTRICT:
        return "REF_FRAMES_RESTRICT";
      case DYNAMIC_RANGE:
        return "DYNAMIC_RANGE";
      case YUV444:
        return "YUV444";
      case VUI_PARAMETERS:
        return "VUI_PARAMETERS";
      case MAX_CAPABILITY:
        break;
    }
    return "unknown";
  }

  encoder_platform_formats_nvenc::encoder_platform_formats_nvenc(platf::mem_type_e memory, platf::pixel_format_e f8_420, platf::pixel_format_e f10_420, platf::pixel_format_e f8_444, platf::pixel_format_e f10_444) {
    // These fields belong to the base struct, so a member initializer list cannot set them and
    // they are assigned in the body.
    memory_type = memory;
    format_8bit_420 = f8_420;
    format_10bit_420 = f10_420;
    format_8bit_444 = f8_444;
    format_10bit_444 = f10_444;
  }

  // The two format classes differ in which display factory they call. The type of the device that
  // comes back later tells trial_encode which encoder path it is on.
  std::unique_ptr<platf::encode_device_t> encoder_platform_formats_nvenc::create_device(platf::display_t &display, platf::pixel_format_e format) const {
    return display.create_nvenc_device(format);
  }

  encoder_platform_formats_avcodec::encoder_platform_formats_avcodec(int base_device_type, int derived_device_type, int device_pixel_format, int sw_format_8bit_420, int sw_format_10bit_420, int sw_format_8bit_444, int sw_format_10bit_444, init_hardware_input_fn_t init_hardware_input):
      base_device_type {base_device_type},
      derived_device_type {derived_device_type},
      device_pixel_format {device_pixel_format},
      sw_format_8bit_420 {sw_format_8bit_420},
      sw_format_10bit_420 {sw_format_10bit_420},
      sw_format_8bit_444 {sw_format_8bit_444},
      sw_format_10bit_444 {sw_format_10bit_444},
      init_hardware_input {std::move(init_hardware_input)} {
    // In this body the names mean the parameters, which hide the fields. The integers are equal in
    // both, but `init_hardware_input` has been moved from here and must not be used. With NV12 and
    // P010LE, for example, the 4:2:0 fields become nv12 and p010.
    memory_type = memory_type_for(base_device_type);
    format_8bit_420 = platform_format_for(sw_format_8bit_420);
    format_10bit_420 = platform_format_for(sw_format_10bit_420);
    format_8bit_444 = platform_format_for(sw_format_8bit_444);
    format_10bit_444 = platform_format_for(sw_format_10bit_444);
  }

  std::unique_ptr<platf::encode_device_t> encoder_platform_formats_avcodec::create_device(platf::display_t &display, platf::pixel_format_e format) const {
    return display.create_avcodec_device(format);
  }

  // Returns a reference into the descriptor, so capability bits set through it change the
  // descriptor itself.
  encoder_codec_t &encoder_t::codec_for_format(const config_t &config) {
    switch (config.videoFormat) {
      case 0:
        return h264;
      case 1:
        return hevc;
      case 2:
        return av1;
      default:
        BOOST_LOG(error) << "Unknown video format " << config.videoFormat << ", falling back to H.264";
        return h264;
    }
  }

  // Pointers and callbacks are resolved here, on each call, so a changed setting takes effect with
  // the next dictionary. Plain integers and text stay as they were when the descriptor was built.
  void apply_codec_option(AVDictionary **options, const config_t &config, const codec_option_t &option) {
    const char *name = option.name.c_str();
    std::visit(
      [&](const auto &value) {
        using value_type = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<value_type, int>) {
          // With flags of 0 a value replaces an earlier one of the same name, which the list order
          // in apply_codec_options relies on.
          av_dict_set_int(options, name, value, 0);
        } else if constexpr (std::is_same_v<value_type, int *>) {
          // The pointer is followed without a test, so an option must not be built from a null
          // one.
          av_dict_set_int(options, name, *value, 0);
        } else if constexpr (std::is_same_v<value_type, std::optional<int> *>) {
          // `*value` is the optional and `**value` its integer. The test asks whether the setting
          // has a value, so a set 0 is still written.
          if (*value) {
            av_dict_set_int(options, name, **value, 0);
          }
        } else if constexpr (std::is_same_v<value_type, std::function<int()>>) {
          av_dict_set_int(options, name, value(), 0);
        } else if constexpr (std::is_same_v<value_type, std::string>) {
          av_dict_set(options, name, value.c_str(), 0);
        } else if constexpr (std::is_same_v<value_type, std::string *>) {
          if (!value->empty()) {
            av_dict_set(options, name, value->c_str(), 0);
          }
        } else {
          // The remaining kind is the callback that takes the stream's config. Its temporary
          // string lives until the call ends, and av_dict_set makes its own copy.
          av_dict_set(options, name, value(config).c_str(), 0);
        }
      },
      option.value);
  }

  void apply_codec_options(AVDictionary **options, const config_t &config, const encoder_codec_t &entry, bool with_fallback) {
    for (const auto &option : entry.common) {
      apply_codec_option(options, config, option);
    }
    // A nonzero `dynamicRange` selects the HDR list. Both operands are lvalues of the same type,
    // so the loop walks the stored list without copying it.
    for (const auto &option : config.dynamicRange ? entry.hdr : entry.sdr) {
      apply_codec_option(options, config, option);
    }
    if (config.chromaSamplingType == 1) {
      for (const auto &option : config.dynamicRange ? entry.hdr444 : entry.sdr444) {
        apply_codec_option(options, config, option);
      }
    }
    // These come last so that they win over the lists above, as "low_power" does for Quick Sync
    // H.264: 1 from `common`, then 0 from `fallback`.
    if (with_fallback) {
      for (const auto &option : entry.fallback) {
        apply_codec_option(options, config, option);
      }
    }
  }

  // The limits are inclusive and tried from the lower level up. 3840x2160 has 8,294,400 pixels: at
  // 60 fps that is 497,664,000 per second and gives "5.1", at 120 fps 995,328,000 and "5.2", at
  // 144 fps 1,194,393,600 and "auto". 7680x4320 exceeds the picture size limit and gives "auto" at
  // any rate.
  std::string amd_hevc_level(const config_t &config) {
    // Widened before multiplying, because the rate can exceed 32 bits: 7680x4320 at 120 fps is
    // 3,981,312,000.
    const auto picture_size = static_cast<std::int64_t>(config.width) * config.height;
    const auto luma_rate = picture_size * config.framerate;
    if (picture_size <= 8'912'896 && luma_rate <= 534'773'760) {
      return "5.1";
    }
    if (picture_size <= 8'912'896 && luma_rate <= 1'069'547'520) {
      return "5.2";
    }
    return "auto";
  }

  // These run during static initialization, possibly before the configuration is loaded. That
  // works because the option lists keep addresses of settings and callbacks and read no setting
  // here.
  encoder_t nvenc = make_nvenc();
  encoder_t quicksync = make_quicksync();
  encoder_t amdvce = make_amdvce();
  encoder_t mediafoundation = make_mediafoundation();
  encoder_t software = make_software();

  // With no encoder configured, select_encoder tries these from left to right, so the software
  // encoder comes last.
  const std::array<encoder_t *, 5> encoder_list {&nvenc, &quicksync, &amdvce, &mediafoundation, &software};

  std::atomic<encoder_t *> chosen_encoder {nullptr};
}  // namespace video
