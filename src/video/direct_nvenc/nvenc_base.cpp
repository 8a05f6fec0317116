/**
 * @file src/video/direct_nvenc/nvenc_base.cpp
 * @brief Opening, configuring, encoding with and closing an NVENC session.
 */
#include "src/video/direct_nvenc/nvenc_base.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

extern "C" {
#include <libavutil/rational.h>
}

#include "src/config/config_video.h"
#include "src/core/logging.h"

namespace nvenc {
  namespace {
    constexpr std::array<const char *, 26> status_names {
      "NV_ENC_SUCCESS",
      "NV_ENC_ERR_NO_ENCODE_DEVICE",
      "NV_ENC_ERR_UNSUPPORTED_DEVICE",
      "NV_ENC_ERR_INVALID_ENCODERDEVICE",
      "NV_ENC_ERR_INVALID_DEVICE",
      "NV_ENC_ERR_DEVICE_NOT_EXIST",
      "NV_ENC_ERR_INVALID_PTR",
      "NV_ENC_ERR_INVALID_EVENT",
      "NV_ENC_ERR_INVALID_PARAM",
      "NV_ENC_ERR_INVALID_CALL",
      "NV_ENC_ERR_OUT_OF_MEMORY",
      "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
      "NV_ENC_ERR_UNSUPPORTED_PARAM",
      "NV_ENC_ERR_LOCK_BUSY",
      "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
      "NV_ENC_ERR_INVALID_VERSION",
      "NV_ENC_ERR_MAP_FAILED",
      "NV_ENC_ERR_NEED_MORE_INPUT",
      "NV_ENC_ERR_ENCODER_BUSY",
      "NV_ENC_ERR_EVENT_NOT_REGISTERD",
      "NV_ENC_ERR_GENERIC",
      "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
      "NV_ENC_ERR_UNIMPLEMENTED",
      "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
      "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
      "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
    };

    constexpr std::uint32_t wait_timeout_ms = 100;
    constexpr std::int64_t largest_rate_field = std::numeric_limits<std::uint32_t>::max();

    const GUID &preset_guid(int preset) {
      static const std::array<const GUID *, 7> presets {
        &NV_ENC_PRESET_P1_GUID,
        &NV_ENC_PRESET_P2_GUID,
        &NV_ENC_PRESET_P3_GUID,
        &NV_ENC_PRESET_P4_GUID,
        &NV_ENC_PRESET_P5_GUID,
        &NV_ENC_PRESET_P6_GUID,
        &NV_ENC_PRESET_P7_GUID,
      };
      if (preset <= 1) {
        return *presets[0];
      }
      return *presets[preset >= 7 ? 6 : preset - 1];
    }

    std::string preset_name(const GUID &guid) {
      const std::array<const GUID *, 7> presets {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID, &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID, &NV_ENC_PRESET_P7_GUID};
      for (std::size_t index = 0; index < presets.size(); ++index) {
        if (*presets[index] == guid) {
          return "P" + std::to_string(index + 1);
        }
      }
      return "Unknown";
    }

    bool is_10bit(NV_ENC_BUFFER_FORMAT format) {
      return format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
    }

    bool is_yuv444(NV_ENC_BUFFER_FORMAT format) {
      return format == NV_ENC_BUFFER_FORMAT_AYUV || format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
    }

    void set_frame_rate(const video::config_t &client_config, NV_ENC_INITIALIZE_PARAMS &init_params) {
      init_params.frameRateNum = static_cast<std::uint32_t>(client_config.framerate);
      init_params.frameRateDen = 1;
      const int x100 = client_config.framerateX100;
      if (x100 <= 0) {
        return;
      }
      if (x100 % 2997 == 0) {
        init_params.frameRateNum = static_cast<std::uint32_t>(x100 / 2997 * 30000);
        init_params.frameRateDen = 1001;
      } else if (x100 == 2397 || x100 == 2398) {
        init_params.frameRateNum = 24000;
        init_params.frameRateDen = 1001;
      } else {
        const auto rational = av_d2q(x100 / 100.0, 1 << 26);
        init_params.frameRateNum = static_cast<std::uint32_t>(rational.num);
        init_params.frameRateDen = static_cast<std::uint32_t>(rational.den);
      }
    }

    template <class Vui>
    void set_vui(Vui &vui, const vui_colorspace &colorspace, bool yuv444) {
      vui.videoSignalTypePresentFlag = 1;
      vui.videoFormat = NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED;
      vui.videoFullRangeFlag = colorspace.full_range;
      vui.colourDescriptionPresentFlag = 1;
      vui.colourPrimaries = static_cast<NV_ENC_VUI_COLOR_PRIMARIES>(colorspace.primaries);
      vui.transferCharacteristics = static_cast<NV_ENC_VUI_TRANSFER_CHARACTERISTIC>(colorspace.transfer);
      vui.colourMatrix = static_cast<NV_ENC_VUI_MATRIX_COEFFS>(colorspace.matrix);
      vui.chromaSampleLocationFlag = yuv444 ? 0 : 1;
      vui.chromaSampleLocationTop = 0;
      vui.chromaSampleLocationBot = 0;
      vui.bitstreamRestrictionFlag = 1;
    }

    std::uint32_t reference_buffer(int requested, std::uint32_t fallback) {
      return requested > 0 ? static_cast<std::uint32_t>(requested) : fallback;
    }

    std::uint32_t qpmin_for(const nvenc_settings &settings, int video_format) {
      switch (video_format) {
        case 0:
          return settings.qpmin_h264;
        case 1:
          return settings.qpmin_hevc;
        default:
          return settings.qpmin_av1;
      }
    }
  }  // namespace

  nvenc_settings settings_from_config(const config::video_t &video) {
    nvenc_settings settings;
    settings.preset = video.nvenc_preset;
    settings.twopass = video.nvenc_twopass;
    settings.vbv_increase = video.nvenc_vbv_increase;
    settings.weighted_prediction = video.nvenc_weighted_prediction;
    settings.spatial_aq = video.nvenc_spatial_aq;
    settings.qpmin_enabled = video.nvenc_min_qp_enabled;
    settings.qpmin_h264 = static_cast<std::uint32_t>(video.nvenc_min_qp_h264);
    settings.qpmin_hevc = static_cast<std::uint32_t>(video.nvenc_min_qp_hevc);
    settings.qpmin_av1 = static_cast<std::uint32_t>(video.nvenc_min_qp_av1);
    settings.h264_cavlc = video.nvenc_h264_cavlc;
    settings.filler_data = video.nvenc_filler_data;
    settings.split_encode = video.nvenc_split_encode;
    return settings;
  }

  std::string status_name(NVENCSTATUS status) {
    const auto value = static_cast<int>(status);
    if (value >= 0 && value < static_cast<int>(status_names.size())) {
      return status_names[static_cast<std::size_t>(value)];
    }
    return std::to_string(value);
  }

  nvenc_base::nvenc_base(NV_ENC_DEVICE_TYPE device_type):
      device_type {device_type} {
    reset_rfi_state();
  }

  nvenc_base::~nvenc_base() = default;

  bool nvenc_base::check_status(NVENCSTATUS status) {
    last_status_text.clear();
    if (status == NV_ENC_SUCCESS) {
      return false;
    }
    last_status_text = status_name(status);
    return true;
  }

  int nvenc_base::query_cap(NV_ENC_CAPS cap) {
    NV_ENC_CAPS_PARAM param {};
    param.version = NV_ENC_CAPS_PARAM_VER;
    param.capsToQuery = cap;
    int value = 0;
    if (api->nvEncGetEncodeCaps(session, encode_guid_, &param, &value) != NV_ENC_SUCCESS) {
      return 0;
    }
    return value;
  }

  void nvenc_base::reset_rfi_state() {
    rfi_state.last_encoded_index = 0;
    rfi_state.invalidation_pending = false;
    rfi_state.invalidated_first = 0;
    rfi_state.invalidated_last = 0;
    rfi_state.frame_size_stats = std::make_unique<logging::min_max_avg_periodic_logger<double>>(debug, "NvEnc: encoded frame sizes in kB", "", 20);
  }

  bool nvenc_base::open_session(const nvenc_settings &settings, const video::config_t &client_config, const vui_colorspace &colorspace, NV_ENC_BUFFER_FORMAT buffer_format) {
    if (!api && !load_runtime()) {
      return false;
    }
    if (session) {
      close_session();
    }
    // A frame rate below 1 would divide by zero in the VBV size; refused before anything opens.
    if (client_config.framerate < 1) {
      BOOST_LOG(error) << "NvEnc: frame rate must be at least 1, requested " << client_config.framerate;
      return false;
    }
    session_params.width = static_cast<std::uint32_t>(client_config.width);
    session_params.height = static_cast<std::uint32_t>(client_config.height);
    session_params.buffer_format = buffer_format;
    session_params.rfi_enabled = true;
    if (!open_session_steps(settings, client_config, colorspace)) {
      close_session();
      return false;
    }
    reset_rfi_state();
    return true;
  }

  bool nvenc_base::codec_is_offered() {
    std::uint32_t count = 0;
    if (check_status(api->nvEncGetEncodeGUIDCount(session, &count))) {
      BOOST_LOG(error) << "NvEnc: NvEncGetEncodeGUIDCount() failed: " << last_status_text;
      return false;
    }
    std::vector<GUID> guids(count);
    std::uint32_t written = 0;
    if (check_status(api->nvEncGetEncodeGUIDs(session, guids.data(), count, &written))) {
      BOOST_LOG(error) << "NvEnc: NvEncGetEncodeGUIDs() failed: " << last_status_text;
      return false;
    }
    guids.resize(std::min(written, count));
    for (const auto &guid : guids) {
      if (guid == encode_guid_) {
        return true;
      }
    }
    BOOST_LOG(error) << "NvEnc: encoding format is not supported by the gpu";
    return false;
  }

  bool nvenc_base::open_session_steps(const nvenc_settings &settings, const video::config_t &client_config, const vui_colorspace &colorspace) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open_params {};
    open_params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open_params.deviceType = device_type;
    open_params.device = device;
    open_params.apiVersion = NVENCAPI_VERSION;
    if (check_status(api->nvEncOpenEncodeSessionEx(&open_params, &session))) {
      BOOST_LOG(error) << "NvEnc: NvEncOpenEncodeSessionEx() failed: " << last_status_text;
      session = nullptr;
      return false;
    }

    switch (client_config.videoFormat) {
      case 0:
        encode_guid_ = NV_ENC_CODEC_H264_GUID;
        break;
      case 1:
        encode_guid_ = NV_ENC_CODEC_HEVC_GUID;
        break;
      case 2:
        encode_guid_ = NV_ENC_CODEC_AV1_GUID;
        break;
      default:
        BOOST_LOG(error) << "NvEnc: unknown video format " << client_config.videoFormat;
        return false;
    }
    if (!codec_is_offered()) {
      return false;
    }

    const auto width_max = static_cast<std::uint32_t>(query_cap(NV_ENC_CAPS_WIDTH_MAX));
    const auto height_max = static_cast<std::uint32_t>(query_cap(NV_ENC_CAPS_HEIGHT_MAX));
    if (width_max < session_params.width || height_max < session_params.height) {
      BOOST_LOG(error) << "NvEnc: gpu max encode resolution " << width_max << 'x' << height_max << ", requested " << session_params.width << 'x' << session_params.height;
      return false;
    }
    if (is_10bit(session_params.buffer_format) && !query_cap(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE)) {
      BOOST_LOG(error) << "NvEnc: gpu doesn't support 10-bit encode";
      return false;
    }
    if (is_yuv444(session_params.buffer_format) && !query_cap(NV_ENC_CAPS_SUPPORT_YUV444_ENCODE)) {
      BOOST_LOG(error) << "NvEnc: gpu doesn't support YUV444 encode";
      return false;
    }
    if (completion_event && !query_cap(NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT)) {
      BOOST_LOG(warning) << "NvEnc: gpu doesn't support async encode";
      completion_event = nullptr;
    }
    session_params.rfi_enabled = query_cap(NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION) != 0;

    NV_ENC_INITIALIZE_PARAMS init_params {};
    init_params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    NV_ENC_CONFIG enc_config {};
    if (!configure(settings, client_config, colorspace, init_params, enc_config)) {
      return false;
    }

    if (check_status(api->nvEncInitializeEncoder(session, &init_params))) {
      BOOST_LOG(error) << "NvEnc: NvEncInitializeEncoder() failed: " << last_status_text;
      return false;
    }
    if (completion_event) {
      NV_ENC_EVENT_PARAMS event_params {};
      event_params.version = NV_ENC_EVENT_PARAMS_VER;
      event_params.completionEvent = completion_event;
      if (check_status(api->nvEncRegisterAsyncEvent(session, &event_params))) {
        BOOST_LOG(error) << "NvEnc: NvEncRegisterAsyncEvent() failed: " << last_status_text;
        return false;
      }
    }
    NV_ENC_CREATE_BITSTREAM_BUFFER create_bitstream {};
    create_bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (check_status(api->nvEncCreateBitstreamBuffer(session, &create_bitstream))) {
      BOOST_LOG(error) << "NvEnc: NvEncCreateBitstreamBuffer() failed: " << last_status_text;
      return false;
    }
    bitstream = create_bitstream.bitstreamBuffer;
    if (!register_input_surface()) {
      return false;
    }

    auto two_decimals = stat_format::two_decimals();
    BOOST_LOG(debug) << "NvEnc: requested encoded frame size " << (two_decimals % (client_config.bitrate * 0.125 / client_config.framerate)).str() << " kB";
    log_created(settings, init_params, enc_config, client_config.videoFormat);
    return true;
  }

  bool nvenc_base::configure(const nvenc_settings &settings, const video::config_t &client_config, const vui_colorspace &colorspace, NV_ENC_INITIALIZE_PARAMS &init_params, NV_ENC_CONFIG &enc_config) {
    init_params.encodeGUID = encode_guid_;
    init_params.presetGUID = preset_guid(settings.preset);
    init_params.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    init_params.enablePTD = 1;
    init_params.enableEncodeAsync = completion_event ? 1 : 0;
    init_params.enableWeightedPrediction = settings.weighted_prediction && query_cap(NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION) ? 1 : 0;
    init_params.encodeWidth = init_params.darWidth = session_params.width;
    init_params.encodeHeight = init_params.darHeight = session_params.height;
    set_frame_rate(client_config, init_params);

    encoder_engines_ = static_cast<std::uint32_t>(query_cap(NV_ENC_CAPS_NUM_ENCODER_ENGINES));
    if (client_config.videoFormat > 0 && encoder_engines_ > 1) {
      init_params.splitEncodeMode = settings.split_encode == 0 ? NV_ENC_SPLIT_DISABLE_MODE : settings.split_encode == 2 ? NV_ENC_SPLIT_AUTO_FORCED_MODE : NV_ENC_SPLIT_AUTO_MODE;
    }

    NV_ENC_PRESET_CONFIG preset_config {};
    preset_config.version = NV_ENC_PRESET_CONFIG_VER;
    preset_config.presetCfg.version = NV_ENC_CONFIG_VER;
    if (check_status(api->nvEncGetEncodePresetConfigEx(session, init_params.encodeGUID, init_params.presetGUID, init_params.tuningInfo, &preset_config))) {
      BOOST_LOG(error) << "NvEnc: NvEncGetEncodePresetConfigEx() failed: " << last_status_text;
      return false;
    }
    enc_config = preset_config.presetCfg;
    enc_config.profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
    enc_config.gopLength = NVENC_INFINITE_GOPLENGTH;
    enc_config.frameIntervalP = 1;

    // The bitrate and the VBV size are computed in 64 bits: NVENC's fields
    // are 32-bit, and a bitrate whose bits per second do not fit is refused.
    const std::int64_t bits_per_second = static_cast<std::int64_t>(client_config.bitrate) * 1000;
    if (bits_per_second < 0 || bits_per_second > largest_rate_field) {
      BOOST_LOG(error) << "NvEnc: bitrate " << client_config.bitrate << " kbit/s is outside what NVENC accepts";
      return false;
    }
    auto &rc = enc_config.rcParams;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    rc.zeroReorderDelay = 1;
    rc.enableLookahead = 0;
    rc.lowDelayKeyFrameScale = 1;
    rc.multiPass = settings.twopass == 1 ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : settings.twopass == 2 ? NV_ENC_TWO_PASS_FULL_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;
    rc.enableAQ = settings.spatial_aq ? 1 : 0;
    rc.averageBitRate = static_cast<std::uint32_t>(bits_per_second);
    custom_vbv_ = query_cap(NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE) != 0;
    if (custom_vbv_) {
      std::int64_t vbv_size = bits_per_second / client_config.framerate;
      if (settings.vbv_increase > 0) {
        vbv_size += vbv_size * settings.vbv_increase / 100;
      }
      if (vbv_size > largest_rate_field) {
        BOOST_LOG(error) << "NvEnc: VBV buffer of " << vbv_size << " bits is outside what NVENC accepts";
        return false;
      }
      rc.vbvBufferSize = static_cast<std::uint32_t>(vbv_size);
    }

    const bool yuv444 = is_yuv444(session_params.buffer_format);
    const bool ten_bit = is_10bit(session_params.buffer_format);
    const bool intra_refresh = client_config.enableIntraRefresh == 1;
    const auto slices = static_cast<std::uint32_t>(client_config.slicesPerFrame);

    const auto apply_intra_refresh = [&](auto &codec) {
      if (!intra_refresh) {
        return;
      }
      if (!query_cap(NV_ENC_CAPS_SUPPORT_INTRA_REFRESH)) {
        BOOST_LOG(error) << "NvEnc: Client asked for intra-refresh but the encoder does not support intra-refresh";
        return;
      }
      codec.enableIntraRefresh = 1;
      codec.outputRecoveryPointSEI = 1;
      codec.intraRefreshPeriod = 300;
      codec.intraRefreshCnt = 299;
      if (query_cap(NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH)) {
        codec.singleSliceIntraRefresh = 1;
      } else {
        BOOST_LOG(warning) << "NvEnc: Single Slice Intra Refresh not supported";
      }
    };
    const auto apply_min_qp = [&](NV_ENC_QP &qp) {
      if (settings.qpmin_enabled) {
        rc.enableMinQP = 1;
        qp.qpInterP = qp.qpIntra = qpmin_for(settings, client_config.videoFormat);
      }
    };

    std::uint32_t dpb_size = 0;
    switch (client_config.videoFormat) {
      case 0: {
        auto &h264 = enc_config.encodeCodecConfig.h264Config;
        h264.repeatSPSPPS = 1;
        h264.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        h264.sliceMode = 3;
        h264.sliceModeData = slices;
        enc_config.profileGUID = yuv444 ? NV_ENC_H264_PROFILE_HIGH_444_GUID : NV_ENC_H264_PROFILE_HIGH_GUID;
        if (yuv444) {
          h264.chromaFormatIDC = 3;
        }
        h264.enableFillerDataInsertion = settings.filler_data ? 1 : 0;
        h264.entropyCodingMode = settings.h264_cavlc || !query_cap(NV_ENC_CAPS_SUPPORT_CABAC) ? NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC : NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
        dpb_size = reference_buffer(client_config.numRefFrames, 5);
        h264.numRefL0 = NV_ENC_NUM_REF_FRAMES_1;
        apply_min_qp(rc.minQP);
        set_vui(h264.h264VUIParameters, colorspace, yuv444);
        apply_intra_refresh(h264);
        break;
      }
      case 1: {
        auto &hevc = enc_config.encodeCodecConfig.hevcConfig;
        hevc.repeatSPSPPS = 1;
        hevc.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        hevc.sliceMode = 3;
        hevc.sliceModeData = slices;
        if (yuv444) {
          hevc.chromaFormatIDC = 3;
        }
        if (ten_bit) {
          hevc.outputBitDepth = hevc.inputBitDepth = NV_ENC_BIT_DEPTH_10;
        }
        hevc.enableFillerDataInsertion = settings.filler_data ? 1 : 0;
        dpb_size = reference_buffer(client_config.numRefFrames, 5);
        hevc.numRefL0 = NV_ENC_NUM_REF_FRAMES_1;
        apply_min_qp(rc.minQP);
        set_vui(hevc.hevcVUIParameters, colorspace, yuv444);
        apply_intra_refresh(hevc);
        break;
      }
      default: {
        auto &av1 = enc_config.encodeCodecConfig.av1Config;
        av1.repeatSeqHdr = 1;
        av1.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        if (slices > 1) {
          // Rows 2^ceil(log2(s)/2): the smallest power of 4 not below s gives
          // the exponent; columns 2^floor(log2(s)/2): the largest not above s.
          std::uint32_t rows_log2 = 0;
          while ((1u << (2 * rows_log2)) < slices) {
            ++rows_log2;
          }
          std::uint32_t columns_log2 = 0;
          while ((1u << (2 * (columns_log2 + 1))) <= slices) {
            ++columns_log2;
          }
          av1.numTileRows = 1u << rows_log2;
          av1.numTileColumns = 1u << columns_log2;
        }
        if (yuv444) {
          av1.chromaFormatIDC = 3;
        }
        if (ten_bit) {
          av1.outputBitDepth = av1.inputBitDepth = NV_ENC_BIT_DEPTH_10;
        }
        av1.enableBitstreamPadding = settings.filler_data ? 1 : 0;
        dpb_size = reference_buffer(client_config.numRefFrames, 8);
        av1.numFwdRefs = NV_ENC_NUM_REF_FRAMES_1;
        apply_min_qp(rc.minQP);
        av1.colorPrimaries = static_cast<NV_ENC_VUI_COLOR_PRIMARIES>(colorspace.primaries);
        av1.transferCharacteristics = static_cast<NV_ENC_VUI_TRANSFER_CHARACTERISTIC>(colorspace.transfer);
        av1.matrixCoefficients = static_cast<NV_ENC_VUI_MATRIX_COEFFS>(colorspace.matrix);
        av1.colorRange = colorspace.full_range;
        av1.chromaSamplePosition = yuv444 ? 0 : 1;
        break;
      }
    }

    if (!query_cap(NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES)) {
      dpb_size = 1;
      session_params.rfi_enabled = false;
    }
    switch (client_config.videoFormat) {
      case 0:
        enc_config.encodeCodecConfig.h264Config.maxNumRefFrames = dpb_size;
        break;
      case 1:
        enc_config.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB = dpb_size;
        break;
      default:
        enc_config.encodeCodecConfig.av1Config.maxNumRefFramesInDPB = dpb_size;
        break;
    }
    session_params.dpb_size = dpb_size;
    init_params.encodeConfig = &enc_config;
    return true;
  }

  void nvenc_base::log_created(const nvenc_settings &settings, const NV_ENC_INITIALIZE_PARAMS &init_params, const NV_ENC_CONFIG &enc_config, int video_format) {
    static const std::array<const char *, 3> codec_labels {"H.264 ", "HEVC ", "AV1 "};
    std::string line = std::string {"NvEnc: created encoder "} + codec_labels[static_cast<std::size_t>(video_format)] + preset_name(init_params.presetGUID);
    if (init_params.enableEncodeAsync) {
      line += " async";
    }
    if (is_yuv444(session_params.buffer_format)) {
      line += " yuv444";
    }
    if (is_10bit(session_params.buffer_format)) {
      line += " 10-bit";
    }
    if (enc_config.rcParams.multiPass != NV_ENC_MULTI_PASS_DISABLED) {
      line += " two-pass";
    }
    if (settings.vbv_increase > 0 && custom_vbv_) {
      line += fmt::format(" vbv+{}", settings.vbv_increase);
    }
    if (session_params.rfi_enabled) {
      line += " rfi";
    }
    if (init_params.enableWeightedPrediction) {
      line += " weighted-prediction";
    }
    if (enc_config.rcParams.enableAQ) {
      line += " spatial-aq";
    }
    if (enc_config.rcParams.enableMinQP) {
      line += fmt::format(" qpmin={}", enc_config.rcParams.minQP.qpInterP);
    }
    if (settings.filler_data) {
      line += " filler-data";
    }
    if (video_format > 0 && encoder_engines_ > 1) {
      if (init_params.splitEncodeMode == NV_ENC_SPLIT_AUTO_MODE) {
        line += " sfe-auto";
      } else if (init_params.splitEncodeMode == NV_ENC_SPLIT_AUTO_FORCED_MODE) {
        line += " sfe";
      }
    }
    BOOST_LOG(info) << line;
  }

  void nvenc_base::close_session() {
    if (bitstream) {
      if (check_status(api->nvEncDestroyBitstreamBuffer(session, bitstream))) {
        BOOST_LOG(error) << "NvEnc: NvEncDestroyBitstreamBuffer() failed: " << last_status_text;
      }
      bitstream = nullptr;
    }
    if (session && completion_event) {
      NV_ENC_EVENT_PARAMS event_params {};
      event_params.version = NV_ENC_EVENT_PARAMS_VER;
      event_params.completionEvent = completion_event;
      if (check_status(api->nvEncUnregisterAsyncEvent(session, &event_params))) {
        BOOST_LOG(error) << "NvEnc: NvEncUnregisterAsyncEvent() failed: " << last_status_text;
      }
    }
    if (registered_input) {
      if (check_status(api->nvEncUnregisterResource(session, registered_input))) {
        BOOST_LOG(error) << "NvEnc: NvEncUnregisterResource() failed: " << last_status_text;
      }
      registered_input = nullptr;
    }
    if (session) {
      if (check_status(api->nvEncDestroyEncoder(session))) {
        BOOST_LOG(error) << "NvEnc: NvEncDestroyEncoder() failed: " << last_status_text;
      }
      session = nullptr;
    }
    reset_rfi_state();
    session_params = {};
  }

  encoded_frame nvenc_base::encode(std::uint64_t frame_index, bool force_idr) {
    if (!session) {
      return {};
    }
    if (!sync_input_surface()) {
      BOOST_LOG(error) << "NvEnc: failed to synchronize input buffer";
      return {};
    }
    NV_ENC_MAP_INPUT_RESOURCE mapped_input {};
    mapped_input.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    mapped_input.registeredResource = registered_input;
    if (check_status(api->nvEncMapInputResource(session, &mapped_input))) {
      BOOST_LOG(error) << "NvEnc: NvEncMapInputResource() failed: " << last_status_text;
      return {};
    }
    auto frame = encode_mapped(frame_index, force_idr, mapped_input);
    if (check_status(api->nvEncUnmapInputResource(session, mapped_input.mappedResource))) {
      BOOST_LOG(error) << "NvEnc: NvEncUnmapInputResource() failed: " << last_status_text;
    }
    return frame;
  }

  encoded_frame nvenc_base::encode_mapped(std::uint64_t frame_index, bool force_idr, const NV_ENC_MAP_INPUT_RESOURCE &mapped_input) {
    NV_ENC_PIC_PARAMS pic_params {};
    pic_params.version = NV_ENC_PIC_PARAMS_VER;
    pic_params.inputWidth = session_params.width;
    pic_params.inputHeight = session_params.height;
    pic_params.encodePicFlags = force_idr ? NV_ENC_PIC_FLAG_FORCEIDR : 0;
    pic_params.inputTimeStamp = frame_index;
    pic_params.inputBuffer = mapped_input.mappedResource;
    pic_params.outputBitstream = bitstream;
    pic_params.completionEvent = completion_event;
    pic_params.bufferFmt = mapped_input.mappedBufferFmt;
    pic_params.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    if (check_status(api->nvEncEncodePicture(session, &pic_params))) {
      BOOST_LOG(error) << "NvEnc: NvEncEncodePicture() failed: " << last_status_text;
      return {};
    }

    NV_ENC_LOCK_BITSTREAM lock_bitstream {};
    lock_bitstream.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock_bitstream.outputBitstream = bitstream;
    if (completion_event) {
      lock_bitstream.doNotWait = 1;
      if (!await_completion(wait_timeout_ms)) {
        BOOST_LOG(error) << "NvEnc: frame " << frame_index << " encode wait timeout";
        return {};
      }
    }
    if (check_status(api->nvEncLockBitstream(session, &lock_bitstream))) {
      BOOST_LOG(error) << "NvEnc: NvEncLockBitstream() failed: " << last_status_text;
      return {};
    }

    encoded_frame frame;
    const auto *bytes = static_cast<const std::uint8_t *>(lock_bitstream.bitstreamBufferPtr);
    frame.data.assign(bytes, bytes + lock_bitstream.bitstreamSizeInBytes);
    frame.frame_index = lock_bitstream.outputTimeStamp;
    frame.idr = lock_bitstream.pictureType == NV_ENC_PIC_TYPE_IDR;
    frame.first_after_invalidation = rfi_state.invalidation_pending;
    rfi_state.invalidation_pending = false;
    rfi_state.last_encoded_index = frame_index;
    if (frame.idr) {
      BOOST_LOG(debug) << "NvEnc: idr frame " << frame_index;
    }

    if (check_status(api->nvEncUnlockBitstream(session, bitstream))) {
      BOOST_LOG(error) << "NvEnc: NvEncUnlockBitstream() failed: " << last_status_text;
    }
    rfi_state.frame_size_stats->collect_and_log(static_cast<double>(frame.data.size()) / 1000.0);
    return frame;
  }

  bool nvenc_base::invalidate_refs(std::uint64_t first_frame, std::uint64_t last_frame) {
    if (!session || !session_params.rfi_enabled) {
      return false;
    }
    if (first_frame >= rfi_state.invalidated_first && last_frame <= rfi_state.invalidated_last) {
      BOOST_LOG(debug) << "NvEnc: rfi request " << first_frame << '-' << last_frame << " already done";
      return true;
    }
    rfi_state.invalidation_pending = true;
    if (last_frame < first_frame) {
      BOOST_LOG(error) << "NvEnc: invaid rfi request " << first_frame << '-' << last_frame << ", generating IDR";
      return false;
    }
    const auto last_encoded = rfi_state.last_encoded_index;
    BOOST_LOG(debug) << "NvEnc: rfi request " << first_frame << '-' << last_frame << " expanding to last encoded frame " << last_encoded;
    rfi_state.invalidated_first = first_frame;
    rfi_state.invalidated_last = last_encoded;
    if (last_encoded - first_frame + 1 >= session_params.dpb_size) {
      BOOST_LOG(debug) << "NvEnc: rfi request too large, generating IDR";
      return false;
    }
    for (auto index = first_frame; index <= last_encoded; ++index) {
      if (check_status(api->nvEncInvalidateRefFrames(session, index))) {
        BOOST_LOG(error) << "NvEnc: NvEncInvalidateRefFrames() " << index << " failed: " << last_status_text;
        return false;
      }
    }
    return true;
  }
}  // namespace nvenc
