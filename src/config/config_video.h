/**
 * @file src/config/config_video.h
 * @brief The video record: encoder choice and tuning, capture, and how the
 *        host display is prepared for a streaming session.
 *
 * Filled once on the main thread at start-up, read afterwards without locks.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "src/config/config_readers.h"
#include "src/config/config_text.h"

namespace config {
  struct video_t {
    int qp = 28;  ///< stored only

    /** HEVC and AV1 support: 0 left to the encoder probe, 1 off, 2 8-bit, 3 8-bit and 10-bit. */
    int hevc_mode = 0;
    int av1_mode = 0;

    /** Thread count of the software encoders and of the software image conversion. */
    int min_threads = 2;
    std::string sw_preset = "superfast";
    std::string sw_tune = "zerolatency";
    std::optional<int> svtav1_preset = 11;  ///< derived from `sw_preset`

    /** The NVENC settings, `nvenc_preset` to `nvenc_split_encode`, handed to the NVENC encoder. */
    int nvenc_preset = 1;  ///< P1 to P7
    int nvenc_twopass = 1;  ///< 0 single pass, 1 quarter resolution, 2 full resolution
    int nvenc_vbv_increase = 0;  ///< percent over one frame's share of the bitrate
    bool nvenc_weighted_prediction = false;
    bool nvenc_spatial_aq = false;
    bool nvenc_min_qp_enabled = false;
    int nvenc_min_qp_h264 = 19;
    int nvenc_min_qp_hevc = 23;
    int nvenc_min_qp_av1 = 23;
    bool nvenc_h264_cavlc = false;
    bool nvenc_filler_data = false;
    int nvenc_split_encode = 1;  ///< 0 disabled, 1 left to the driver, 2 enabled

    bool nvenc_realtime_hags = true;
    bool nvenc_opengl_vulkan_on_dxgi = true;
    bool nvenc_latency_over_power = true;

    std::optional<int> qsv_preset = 4;  ///< 1 slowest to 7 fastest
    std::optional<int> qsv_coder = 0;  ///< CAVLC: 0 off, 1 on
    bool qsv_slow_hevc = false;

    /** AMF numbers its options differently per codec, so each group holds one per codec. */
    std::optional<int> amd_usage_h264 = 1;
    std::optional<int> amd_usage_hevc = 1;
    std::optional<int> amd_usage_av1 = 2;
    std::optional<int> amd_rc_h264 = 3;
    std::optional<int> amd_rc_hevc = 1;
    std::optional<int> amd_rc_av1 = 1;
    std::optional<int> amd_enforce_hrd = 0;
    std::optional<int> amd_quality_h264 = 0;
    std::optional<int> amd_quality_hevc = 5;
    std::optional<int> amd_quality_av1 = 70;
    std::optional<int> amd_preanalysis = 0;
    std::optional<int> amd_vbaq = 1;
    int amd_coder = 0;  ///< stored only

    int vt_allow_sw = 0;  ///< stored only
    int vt_require_sw = 0;  ///< stored only
    int vt_realtime = 1;  ///< stored only
    int vt_coder = -1;  ///< stored only
    bool vaapi_strict_rc_buffer = false;  ///< stored only
    int vk_tune = 2;  ///< stored only
    int vk_rc_mode = 2;  ///< stored only

    std::string capture;  ///< "ddx", "wgc", or empty to let display capture choose
    std::string encoder;  ///< empty lets the encoder probe choose
    std::string adapter_name;
    std::string output_name;

    int dd_configuration_option = 0;
    int dd_resolution_option = 1;  ///< 0 disabled, 1 the client's resolution, 2 manual
    std::string dd_manual_resolution;
    int dd_refresh_rate_option = 1;  ///< 0 disabled, 1 the client's frame rate, 2 manual
    std::string dd_manual_refresh_rate;
    int dd_hdr_option = 1;  ///< 0 disabled, 1 the client's HDR request
    std::chrono::milliseconds dd_config_revert_delay {3000};
    bool dd_config_revert_on_disconnect = false;
    mode_remapping_t dd_mode_remapping;
    std::chrono::milliseconds dd_wa_hdr_toggle_delay {0};  ///< 0 turns the HDR workaround off

    int max_bitrate = 0;  ///< kbit/s cap on what a client asks for; 0 or less for none
    double minimum_fps_target = 0.0;  ///< 0 for none
  };

  extern video_t video;

  /** Word maps of the video keys; comparisons are exact and case-sensitive. */
  int svtav1_preset_from_word(const std::string &word);
  int nvenc_twopass_from_word(const std::string &word);
  int nvenc_split_encode_from_word(const std::string &word);
  std::optional<int> qsv_preset_from_word(const std::string &word);
  std::optional<int> qsv_cavlc_from_word(const std::string &word);
  int amd_coder_from_word(const std::string &word);
  int vt_coder_from_word(const std::string &word);
  int vt_allow_sw_from_word(const std::string &word);
  int vt_require_sw_from_word(const std::string &word);
  int vt_realtime_from_word(const std::string &word);
  int dd_configuration_option_from_word(const std::string &word);
  int dd_auto_manual_from_word(const std::string &word);

  /** A non-empty value replaces the field with the word map's result. */
  void read_int_mapped(vars_t &vars, const std::string &name, int &target, int (*from_word)(const std::string &));

  /** As `read_int_mapped`; the whole optional is replaced, so an unknown word can empty it. */
  void read_optional_int_mapped(vars_t &vars, const std::string &name, std::optional<int> &target, std::optional<int> (*from_word)(const std::string &));

  /** Apply the video keys, which the configuration pass reads first. */
  void apply_video_vars(vars_t &vars);
}  // namespace config
