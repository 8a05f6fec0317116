/**
 * @file src/config/config_video.cpp
 * @brief Word maps and the keys of the video record.
 */
#include "src/config/config_video.h"

#include <array>
#include <string_view>

#include "src/core/logging.h"

namespace config {
  namespace {
    // Turns the video keys of a parsed settings map into fields of the global `video` record.
    // `apply_video_vars` runs two passes, one for encoder keys and one for display keys, and both
    // write straight into that record. Keys whose value is a word go through small constant tables
    // or comparisons that yield the stored number, and each map decides for itself what an unknown
    // word means. The local helpers cover values that do not fit a plain reader: one word that
    // sets three codecs, booleans held as optional integers, and delays that must not be negative.
    template <class Value>
    struct word_t {
      // A view, so the text must outlive the table; the tables here are built from string
      // literals.
      std::string_view word;
      Value value;
    };

    /** The value of the word in the table, or the fallback. */
    template <class Value, std::size_t N>
    Value from_table(const std::array<word_t<Value>, N> &table, const std::string &word, Value fallback) {
      // The comparison covers the whole word and is case-sensitive. A caller that must tell an
      // unknown word from a known one passes a fallback that no table entry holds.
      for (const auto &entry : table) {
        if (entry.word == word) {
          return entry.value;
        }
      }
      return fallback;
    }

    /** AMF value per codec. */
    struct amd_values_t {
      int h264;
      int hevc;
      int av1;
    };

    // "balanced" gives 0 for H.264, 5 for HEVC and 70 for AV1, the same values the record starts
    // with.
    constexpr std::array<word_t<amd_values_t>, 3> amd_quality_words {{
      {"balanced", {0, 5, 70}},
      {"quality", {2, 0, 30}},
      {"speed", {1, 10, 100}},
    }};

    constexpr std::array<word_t<amd_values_t>, 4> amd_rc_words {{
      {"cbr", {1, 3, 3}},
      {"cqp", {0, 0, 0}},
      {"vbr_latency", {3, 1, 1}},
      {"vbr_peak", {2, 2, 2}},
    }};

    // AV1 swaps the numbers of two words: "ultralowlatency" is 1, 1, 2 while "lowlatency" is 2, 2,
    // 1, so one number cannot be shared between the codecs.
    constexpr std::array<word_t<amd_values_t>, 5> amd_usage_words {{
      {"transcoding", {0, 0, 0}},
      {"ultralowlatency", {1, 1, 2}},
      {"lowlatency", {2, 2, 1}},
      {"webcam", {3, 3, 3}},
      {"lowlatency_high_quality", {5, 5, 5}},
    }};

    // References to the three fields of one setting, so that an assignment through the group
    // changes the record itself. The order must be H.264, HEVC, AV1, because callers fill it by
    // position.
    struct amd_group_t {
      std::optional<int> &h264;
      std::optional<int> &hevc;
      std::optional<int> &av1;
    };

    /** A recognised word sets all three codecs of the group; any other word changes nothing. */
    template <std::size_t N>
    void read_amd_group(vars_t &vars, const std::string &name, amd_group_t group, const std::array<word_t<amd_values_t>, N> &table) {
      // Starts empty, and no table holds an empty word, so a key that supplies no text leaves the
      // group as it was.
      std::string word;
      read_string(vars, name, word);
      for (const auto &entry : table) {
        if (entry.word == word) {
          group.h264 = entry.value.h264;
          group.hevc = entry.value.hevc;
          group.av1 = entry.value.av1;
          return;
        }
      }
    }

    /** A boolean held as a present 0 or 1. */
    void read_bool_as_int(vars_t &vars, const std::string &name, std::optional<int> &target) {
      // The current setting seeds the boolean, so it survives if the reader leaves the value
      // alone. An empty optional counts as false, and the result is always present afterwards.
      bool value = target.value_or(0) != 0;
      read_bool(vars, name, value);
      target = value ? 1 : 0;
    }

    /** A delay of 0 ms or more; negative values are ignored. */
    void read_delay(vars_t &vars, const std::string &name, std::chrono::milliseconds &target) {
      // -1 marks "nothing read". It fails the check below and keeps the current delay, while an
      // explicit 0 passes and is stored.
      int delay_ms = -1;
      read_int(vars, name, delay_ms);
      if (delay_ms >= 0) {
        target = std::chrono::milliseconds(delay_ms);
      }
    }

    void read_encoder_keys(vars_t &vars) {
      read_int(vars, "qp", video.qp);
      read_int_in_range(vars, "hevc_mode", video.hevc_mode, {0, 3});
      read_int_in_range(vars, "av1_mode", video.av1_mode, {0, 3});
      read_int(vars, "min_threads", video.min_threads);
      read_string(vars, "sw_preset", video.sw_preset);
      // Derived after `sw_preset` has been read, so the two stay in step. This also runs for the
      // default text: "superfast" gives 11, while a configured "fast" gives 7.
      if (!video.sw_preset.empty()) {
        video.svtav1_preset = svtav1_preset_from_word(video.sw_preset);
      }
      read_string(vars, "sw_tune", video.sw_tune);

      read_int_in_range(vars, "nvenc_preset", video.nvenc_preset, {1, 7});
      read_int_in_range(vars, "nvenc_vbv_increase", video.nvenc_vbv_increase, {0, 400});
      read_bool(vars, "nvenc_spatial_aq", video.nvenc_spatial_aq);
      read_int_mapped(vars, "nvenc_twopass", video.nvenc_twopass, nvenc_twopass_from_word);
      read_bool(vars, "nvenc_h264_cavlc", video.nvenc_h264_cavlc);
      read_int_mapped(vars, "nvenc_split_encode", video.nvenc_split_encode, nvenc_split_encode_from_word);
      read_bool(vars, "nvenc_realtime_hags", video.nvenc_realtime_hags);
      read_bool(vars, "nvenc_opengl_vulkan_on_dxgi", video.nvenc_opengl_vulkan_on_dxgi);
      read_bool(vars, "nvenc_latency_over_power", video.nvenc_latency_over_power);

      // These two fields can become empty: an unknown word clears the optional instead of keeping
      // the earlier number.
      read_optional_int_mapped(vars, "qsv_preset", video.qsv_preset, qsv_preset_from_word);
      read_optional_int_mapped(vars, "qsv_coder", video.qsv_coder, qsv_cavlc_from_word);
      read_bool(vars, "qsv_slow_hevc", video.qsv_slow_hevc);

      read_amd_group(vars, "amd_quality", {video.amd_quality_h264, video.amd_quality_hevc, video.amd_quality_av1}, amd_quality_words);
      read_amd_group(vars, "amd_rc", {video.amd_rc_h264, video.amd_rc_hevc, video.amd_rc_av1}, amd_rc_words);
      read_int_mapped(vars, "amd_coder", video.amd_coder, amd_coder_from_word);
      read_amd_group(vars, "amd_usage", {video.amd_usage_h264, video.amd_usage_hevc, video.amd_usage_av1}, amd_usage_words);
      read_bool_as_int(vars, "amd_preanalysis", video.amd_preanalysis);
      read_bool_as_int(vars, "amd_vbaq", video.amd_vbaq);
      read_bool_as_int(vars, "amd_enforce_hrd", video.amd_enforce_hrd);

      read_int_mapped(vars, "vt_coder", video.vt_coder, vt_coder_from_word);
      // One word drives two fields: "allowed" gives allow 1 and require 0, "forced" gives 1 and 1,
      // and any other non-empty word gives 0 and 0.
      std::string vt_software;
      read_string(vars, "vt_software", vt_software);
      if (!vt_software.empty()) {
        video.vt_allow_sw = vt_allow_sw_from_word(vt_software);
        video.vt_require_sw = vt_require_sw_from_word(vt_software);
      }
      read_int_mapped(vars, "vt_realtime", video.vt_realtime, vt_realtime_from_word);
      read_bool(vars, "vaapi_strict_rc_buffer", video.vaapi_strict_rc_buffer);
      read_int(vars, "vk_tune", video.vk_tune);
      read_int(vars, "vk_rc_mode", video.vk_rc_mode);

      read_string(vars, "capture", video.capture);
      read_string(vars, "encoder", video.encoder);
      read_string(vars, "adapter_name", video.adapter_name);
      read_string(vars, "output_name", video.output_name);
    }

    void read_display_keys(vars_t &vars) {
      read_int_mapped(vars, "dd_configuration_option", video.dd_configuration_option, dd_configuration_option_from_word);
      read_int_mapped(vars, "dd_resolution_option", video.dd_resolution_option, dd_auto_manual_from_word);
      read_string(vars, "dd_manual_resolution", video.dd_manual_resolution);
      read_int_mapped(vars, "dd_refresh_rate_option", video.dd_refresh_rate_option, dd_auto_manual_from_word);
      read_string(vars, "dd_manual_refresh_rate", video.dd_manual_refresh_rate);

      std::string hdr_option;
      read_string(vars, "dd_hdr_option", hdr_option);
      if (!hdr_option.empty()) {
        // Only the exact word "auto" turns this on; any other non-empty text stores 0.
        video.dd_hdr_option = hdr_option == "auto" ? 1 : 0;
      }

      read_delay(vars, "dd_config_revert_delay", video.dd_config_revert_delay);
      read_bool(vars, "dd_config_revert_on_disconnect", video.dd_config_revert_on_disconnect);

      std::string remapping;
      read_string(vars, "dd_mode_remapping", remapping);
      if (!remapping.empty()) {
        // The lists are replaced as a whole, and only when the reader returns a result; otherwise
        // the current remapping stays.
        if (auto lists = read_mode_remapping(remapping)) {
          video.dd_mode_remapping = std::move(*lists);
        }
      }

      // Outside [0, 3000] ms the workaround is off; an absent key also gives 0.
      int toggle_delay_ms = 0;
      read_int(vars, "dd_wa_hdr_toggle_delay", toggle_delay_ms);
      if (toggle_delay_ms < 0 || toggle_delay_ms > 3000) {
        toggle_delay_ms = 0;
      }
      // Assigned unconditionally, unlike the revert delay above, so an earlier value is not kept.
      // 3000 is stored as it is, while 3001 becomes 0.
      video.dd_wa_hdr_toggle_delay = std::chrono::milliseconds(toggle_delay_ms);

      read_int(vars, "max_bitrate", video.max_bitrate);
      read_double_in_range(vars, "minimum_fps_target", video.minimum_fps_target, {0.0, 1000.0});
    }
  }  // namespace

  // An unknown word gives 11, the same as "superfast", without a warning.
  int svtav1_preset_from_word(const std::string &word) {
    static constexpr std::array<word_t<int>, 9> table {{
      {"veryslow", 1},
      {"slower", 2},
      {"slow", 4},
      {"medium", 5},
      {"fast", 7},
      {"faster", 9},
      {"veryfast", 10},
      {"superfast", 11},
      {"ultrafast", 12},
    }};
    return from_table(table, word, 11);
  }

  int nvenc_twopass_from_word(const std::string &word) {
    static constexpr std::array<word_t<int>, 3> table {{
      {"disabled", 0},
      {"quarter_res", 1},
      {"full_res", 2},
    }};
    // 0 is a real result here ("disabled"), so -1 serves as the marker for an unknown word.
    auto value = from_table(table, word, -1);
    if (value < 0) {
      BOOST_LOG(warning) << "config: unknown nvenc_twopass value: " << word;
      // An unknown word is logged and then treated as "quarter_res", which is also the record's
      // default.
      return 1;
    }
    return value;
  }

  int nvenc_split_encode_from_word(const std::string &word) {
    static constexpr std::array<word_t<int>, 3> table {{
      {"disabled", 0},
      {"driver_decides", 1},
      {"enabled", 2},
    }};
    auto value = from_table(table, word, -1);
    if (value < 0) {
      BOOST_LOG(warning) << "config: unknown nvenc_split_encode value: " << word;
      // Falls back to the number of "driver_decides", so a misspelt word neither forces split
      // encoding on nor off.
      return 1;
    }
    return value;
  }

  std::optional<int> qsv_preset_from_word(const std::string &word) {
    static constexpr std::array<word_t<int>, 7> table {{
      {"veryslow", 1},
      {"slower", 2},
      {"slow", 3},
      {"medium", 4},
      {"fast", 5},
      {"faster", 6},
      {"veryfast", 7},
    }};
    auto value = from_table(table, word, 0);
    // The table starts at 1, so 0 is free to mean "not found" and becomes an empty optional.
    return value ? std::optional<int>(value) : std::nullopt;
  }

  std::optional<int> qsv_cavlc_from_word(const std::string &word) {
    static constexpr std::array<word_t<int>, 5> table {{
      {"auto", 0},
      {"cabac", 0},
      {"ac", 0},
      {"cavlc", 1},
      {"vlc", 1},
    }};
    // Here 0 is a valid result for "auto", "cabac" and "ac", so the marker has to be negative.
    // "cavlc" gives 1, and an unknown word gives an empty optional.
    auto value = from_table(table, word, -1);
    return value >= 0 ? std::optional<int>(value) : std::nullopt;
  }

  /** Entropy coder words shared by the AMD and VideoToolbox settings. */
  constexpr std::array<word_t<int>, 5> coder_words {{
    {"auto", 0},
    {"cabac", 1},
    {"ac", 1},
    {"cavlc", 2},
    {"vlc", 2},
  }};

  // An unknown word is indistinguishable from "auto": both give 0.
  int amd_coder_from_word(const std::string &word) {
    return from_table(coder_words, word, 0);
  }

  // Uses the same table as the AMD map but keeps unknown words apart: "auto" gives 0 and an
  // unrecognised word gives -1, the record's default.
  int vt_coder_from_word(const std::string &word) {
    return from_table(coder_words, word, -1);
  }

  // "forced" counts here too, so requiring software encoding also allows it.
  int vt_allow_sw_from_word(const std::string &word) {
    return word == "allowed" || word == "forced" ? 1 : 0;
  }

  int vt_require_sw_from_word(const std::string &word) {
    return word == "forced" ? 1 : 0;
  }

  // Only the three listed words give 0; any other text gives 1, which is also the default.
  int vt_realtime_from_word(const std::string &word) {
    return word == "disabled" || word == "off" || word == "0" ? 0 : 1;
  }

  int dd_configuration_option_from_word(const std::string &word) {
    static constexpr std::array<word_t<int>, 5> table {{
      {"disabled", 0},
      {"verify_only", 1},
      {"ensure_active", 2},
      {"ensure_primary", 3},
      {"ensure_only_display", 4},
    }};
    // An unknown word has the same effect as "disabled".
    return from_table(table, word, 0);
  }

  // Shared by the resolution and refresh rate options. "disabled" needs no entry, because every
  // word outside the table gives 0.
  int dd_auto_manual_from_word(const std::string &word) {
    static constexpr std::array<word_t<int>, 2> table {{
      {"auto", 1},
      {"manual", 2},
    }};
    return from_table(table, word, 0);
  }

  void read_int_mapped(vars_t &vars, const std::string &name, int &target, int (*from_word)(const std::string &)) {
    // A fresh local rather than the target's old value, so the map runs only on text that was
    // actually read. What an unknown word stores is up to `from_word`.
    std::string word;
    read_string(vars, name, word);
    if (!word.empty()) {
      target = from_word(word);
    }
  }

  void read_optional_int_mapped(vars_t &vars, const std::string &name, std::optional<int> &target, std::optional<int> (*from_word)(const std::string &)) {
    std::string word;
    read_string(vars, name, word);
    if (!word.empty()) {
      // With `qsv_preset` at 4, the word "fast" stores 5, while "ultrafast" is not in its table
      // and leaves the optional empty.
      target = from_word(word);
    }
  }

  // The map is taken by non-const reference because the readers remove the entries they take. The
  // two passes use separate keys and separate fields, so neither depends on the other having run.
  void apply_video_vars(vars_t &vars) {
    read_encoder_keys(vars);
    read_display_keys(vars);
  }
}  // namespace config
