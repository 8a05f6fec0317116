/**
 * @file src/video/cbs_hevc.cpp
 * @brief The HEVC side of the parameter-set reader and writer: finds the VPS
 *        and SPS that the packet's first picture refers to (slice header to
 *        PPS to SPS to VPS), reads their whole syntax and writes rewritten
 *        copies. Fields the rewrite does not set are copied bit for bit, the
 *        extension data included.
 */
#include "src/video/cbs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "src/core/logging.h"
#include "src/video/cbs_bitstream.h"

namespace cbs {
  namespace {
    using detail::bit_copier_t;
    using detail::bit_reader_t;
    using detail::bit_writer_t;
    using detail::check_limit;
    using detail::syntax_error;

    // Finds the VPS and SPS behind a packet's first picture and writes altered copies. The slice
    // header names a PPS, which names an SPS, which names a VPS, and `active_sets` follows that
    // chain. The syntax functions are templates: `syntax_reader_t` makes them parse,
    // `syntax_rewriter_t` makes them copy while parsing, so both uses share one description of the
    // fields. The VPS is rewritten first because its timing goes into the new SPS. Errors are
    // thrown as `syntax_error` and caught in the two entry points at the end.
    constexpr int nal_vps = 32;
    constexpr int nal_sps = 33;
    constexpr int nal_pps = 34;
    // Slices of types 16 to 23 have one more flag before their PPS id.
    constexpr int first_irap_type = 16;
    constexpr int last_irap_type = 23;
    // Types below 32 carry picture slices; parameter sets and other data start here.
    constexpr int first_non_vcl_type = 32;
    // HEVC has two header bytes where H.264 has one.
    constexpr int nal_header_size = 2;
    /** Entry 4 of general_profile_compatibility_flag within its 32 bits, entry 0 first. */
    constexpr std::uint32_t compatibility_flag_4 = 1u << (31 - 4);
    // The aspect ratio code after which an explicit width and height follow.
    constexpr std::uint32_t extended_sar = 255;
    /** Largest number of pictures on either side of a short-term set (the DPB holds at most 16). */
    constexpr std::uint32_t max_delta_pocs = 16;

    // The type is the six bits below the top bit of the first byte: 0x42 gives 33, an SPS. The
    // unit must not be empty.
    int nal_type(std::string_view nal) {
      return (static_cast<std::uint8_t>(nal[0]) >> 1) & 0x3f;
    }

    /** Reads syntax without writing it. */
    struct syntax_reader_t {
      // Held by reference, so the caller's reader moves along and can go on where the syntax
      // function stopped.
      bit_reader_t &in;

      std::uint32_t bits(int count) {
        return in.bits(count);
      }

      std::uint32_t ue() {
        return in.ue();
      }

      std::int32_t se() {
        return in.se();
      }

      std::uint32_t general_profile_compatibility_flags() {
        return in.bits(32);
      }
    };

    /** Copies syntax and adds entry 4 of the general profile compatibility flags. */
    struct syntax_rewriter_t: bit_copier_t {
      // Bypasses the copying `bits` to write a changed value: entry 4 is bit 27, so 0 is written
      // as 0x08000000. The return value is what was read, not what was written.
      std::uint32_t general_profile_compatibility_flags() {
        const auto flags = in.bits(32);
        out.bits(flags | compatibility_flag_4, 32);
        return flags;
      }
    };

    // Shared by VPS and SPS. The compatibility flags go through a method of their own so that the
    // rewriter can change them; the other fields go through `bits` and stay as they are.
    // `max_sub_layers_minus1` comes from three bits, so it is at most 7 and fits the arrays.
    template <class Syntax>
    void profile_tier_level(Syntax &syntax, bool profile_present, std::uint32_t max_sub_layers_minus1) {
      if (profile_present) {
        syntax.bits(8);  // general_profile_space, general_tier_flag, general_profile_idc
        syntax.general_profile_compatibility_flags();
        syntax.bits(32);  // source and constraint flags: 48 bits in all
        syntax.bits(16);
      }
      syntax.bits(8);  // general_level_idc
      std::array<bool, 8> sub_layer_profile_present {};
      std::array<bool, 8> sub_layer_level_present {};
      // The presence flags of all sub-layers come first and must be remembered, because the data
      // they announce follows later.
      for (std::uint32_t layer = 0; layer < max_sub_layers_minus1; ++layer) {
        sub_layer_profile_present[layer] = syntax.bits(1) != 0;
        sub_layer_level_present[layer] = syntax.bits(1) != 0;
      }
      // Fills the pairs of flags up to eight: with `max_sub_layers_minus1` at 2, two real pairs
      // and six reserved ones make 16 bits. At 0 there are neither flags nor filling.
      if (max_sub_layers_minus1 > 0) {
        for (auto layer = max_sub_layers_minus1; layer < 8; ++layer) {
          syntax.bits(2);  // reserved_zero_2bits
        }
      }
      for (std::uint32_t layer = 0; layer < max_sub_layers_minus1; ++layer) {
        if (sub_layer_profile_present[layer]) {
          // Copied as a block, so the compatibility change touches the general profile and not the
          // sub-layers.
          syntax.bits(32);  // 88 bits of sub-layer profile
          syntax.bits(32);
          syntax.bits(24);
        }
        if (sub_layer_level_present[layer]) {
          syntax.bits(8);
        }
      }
    }

    // The count is one more than `cpb_cnt_minus1`, which the caller has limited to 31, so there
    // are at most 32 rounds.
    template <class Syntax>
    void sub_layer_hrd_parameters(Syntax &syntax, std::uint32_t cpb_cnt_minus1, bool sub_pic_hrd_params_present) {
      for (std::uint32_t cpb = 0; cpb <= cpb_cnt_minus1; ++cpb) {
        syntax.ue();  // bit_rate_value_minus1
        syntax.ue();  // cpb_size_value_minus1
        if (sub_pic_hrd_params_present) {
          syntax.ue();  // cpb_size_du_value_minus1
          syntax.ue();  // bit_rate_du_value_minus1
        }
        syntax.bits(1);  // cbr_flag
      }
    }

    // Nothing here is used for its value; the fields are walked because their number depends on
    // earlier flags, and the position after them must be exact.
    template <class Syntax>
    void hrd_parameters(Syntax &syntax, bool common_info_present, std::uint32_t max_sub_layers_minus1) {
      bool nal_hrd = false;
      bool vcl_hrd = false;
      bool sub_pic_hrd_params_present = false;
      if (common_info_present) {
        nal_hrd = syntax.bits(1) != 0;
        vcl_hrd = syntax.bits(1) != 0;
        if (nal_hrd || vcl_hrd) {
          sub_pic_hrd_params_present = syntax.bits(1) != 0;
          if (sub_pic_hrd_params_present) {
            syntax.bits(8);  // tick_divisor_minus2
            syntax.bits(5);  // du_cpb_removal_delay_increment_length_minus1
            syntax.bits(1);  // sub_pic_cpb_params_in_pic_timing_sei_flag
            syntax.bits(5);  // dpb_output_delay_du_length_minus1
          }
          syntax.bits(4);  // bit_rate_scale
          syntax.bits(4);  // cpb_size_scale
          if (sub_pic_hrd_params_present) {
            syntax.bits(4);  // cpb_size_du_scale
          }
          syntax.bits(15);  // three delay lengths of 5 bits
        }
      }
      for (std::uint32_t layer = 0; layer <= max_sub_layers_minus1; ++layer) {
        const bool fixed_pic_rate_general = syntax.bits(1) != 0;
        // The second flag is in the stream only when the first is 0; a general fixed rate implies
        // it. The short circuit keeps that bit from being read when it does not exist.
        const bool fixed_pic_rate_within_cvs = fixed_pic_rate_general || syntax.bits(1) != 0;
        bool low_delay_hrd = false;
        if (fixed_pic_rate_within_cvs) {
          syntax.ue();  // elemental_duration_in_tc_minus1
        } else {
          low_delay_hrd = syntax.bits(1) != 0;
        }
        // Stays 0 when `low_delay_hrd` is set, as the count is then not in the stream and one
        // buffer is described.
        std::uint32_t cpb_cnt_minus1 = 0;
        if (!low_delay_hrd) {
          cpb_cnt_minus1 = syntax.ue();
          check_limit(cpb_cnt_minus1, 31, "cpb_cnt_minus1 out of range");
        }
        if (nal_hrd) {
          sub_layer_hrd_parameters(syntax, cpb_cnt_minus1, sub_pic_hrd_params_present);
        }
        if (vcl_hrd) {
          sub_layer_hrd_parameters(syntax, cpb_cnt_minus1, sub_pic_hrd_params_present);
        }
      }
    }

    // If the flag is 0, one set of values is sent, for the highest sub-layer. With
    // `max_sub_layers_minus1` at 2, flag 1 gives three rounds and flag 0 gives one.
    template <class Syntax>
    void sub_layer_ordering_info(Syntax &syntax, std::uint32_t max_sub_layers_minus1) {
      const bool present = syntax.bits(1) != 0;
      for (auto layer = present ? 0 : max_sub_layers_minus1; layer <= max_sub_layers_minus1; ++layer) {
        syntax.ue();  // max_dec_pic_buffering_minus1
        syntax.ue();  // max_num_reorder_pics
        syntax.ue();  // max_latency_increase_plus1
      }
    }

    /** The VPS timing that the rewritten SPS's VUI repeats. */
    struct vps_timing_t {
      bool present = false;
      std::uint32_t num_units_in_tick = 0;
      std::uint32_t time_scale = 0;
      bool poc_proportional_to_timing = false;
      std::uint32_t num_ticks_poc_diff_one_minus1 = 0;
    };

    // Result of `video_parameter_set`; without timing in the VPS, `timing` keeps its zeros and
    // `present` stays false.
    struct vps_fields_t {
      std::uint32_t id = 0;
      vps_timing_t timing;
    };

    /** Goes through a VPS up to (not including) vps_extension_flag. */
    template <class Syntax>
    vps_fields_t video_parameter_set(Syntax &syntax) {
      vps_fields_t vps;
      vps.id = syntax.bits(4);
      syntax.bits(2);  // base layer internal and available flags
      syntax.bits(6);  // vps_max_layers_minus1
      const auto max_sub_layers_minus1 = syntax.bits(3);
      syntax.bits(1);  // vps_temporal_id_nesting_flag
      syntax.bits(16);  // vps_reserved_0xffff_16bits
      profile_tier_level(syntax, true, max_sub_layers_minus1);
      sub_layer_ordering_info(syntax, max_sub_layers_minus1);
      const auto max_layer_id = syntax.bits(6);
      const auto num_layer_sets_minus1 = syntax.ue();
      // Bounds the nested loop below, which reads up to 64 flags for each layer set.
      check_limit(num_layer_sets_minus1, 1023, "vps_num_layer_sets_minus1 out of range");
      // Starts at 1 because layer set 0 is implied and has no flags in the stream.
      for (std::uint32_t layer_set = 1; layer_set <= num_layer_sets_minus1; ++layer_set) {
        for (std::uint32_t layer = 0; layer <= max_layer_id; ++layer) {
          syntax.bits(1);  // layer_id_included_flag
        }
      }
      vps.timing.present = syntax.bits(1) != 0;
      // The HRD parameters sit inside the timing part, so the next bit is already the extension
      // flag.
      if (!vps.timing.present) {
        return vps;
      }
      vps.timing.num_units_in_tick = syntax.bits(32);
      vps.timing.time_scale = syntax.bits(32);
      vps.timing.poc_proportional_to_timing = syntax.bits(1) != 0;
      if (vps.timing.poc_proportional_to_timing) {
        vps.timing.num_ticks_poc_diff_one_minus1 = syntax.ue();
      }
      const auto num_hrd_parameters = syntax.ue();
      check_limit(num_hrd_parameters, num_layer_sets_minus1 + 1, "vps_num_hrd_parameters out of range");
      for (std::uint32_t index = 0; index < num_hrd_parameters; ++index) {
        syntax.ue();  // hrd_layer_set_idx
        // The first structure has no flag of its own and contains the common part; the short
        // circuit avoids reading a bit that is not there.
        const bool common_info_present = index == 0 || syntax.bits(1) != 0;
        hrd_parameters(syntax, common_info_present, max_sub_layers_minus1);
      }
      return vps;
    }

    template <class Syntax>
    void scaling_list_data(Syntax &syntax) {
      for (int size_id = 0; size_id < 4; ++size_id) {
        // The largest size has two matrices, 0 and 3, where the others have six.
        for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
          // A 0 means the list is taken from another one, so a single field follows instead of
          // coefficients.
          if (!syntax.bits(1)) {  // scaling_list_pred_mode_flag
            syntax.ue();  // scaling_list_pred_matrix_id_delta
            continue;
          }
          // Gives 16 for the smallest size and 64 for the next; the larger ones would be 256 and
          // 1024 but are coded as 64 coefficients.
          const int coefficients = std::min(64, 1 << (4 + (size_id << 1)));
          // The two larger sizes send their DC coefficient separately, ahead of the list.
          if (size_id > 1) {
            syntax.se();  // scaling_list_dc_coef_minus8
          }
          for (int coefficient = 0; coefficient < coefficients; ++coefficient) {
            syntax.se();  // scaling_list_delta_coef
          }
        }
      }
    }

    /** The picture-order deltas of one short-term reference set, closest first. */
    struct short_term_set_t {
      // Deltas before the current picture, such as -1 and -3, are kept here and later ones in
      // `positive`. Pictures the current one does not use are included, because they still count
      // when another set is predicted.
      std::vector<std::int32_t> negative;
      std::vector<std::int32_t> positive;
    };

    /** A set predicted from `reference`: which of its deltas (shifted by `delta_rps`) the new set keeps. */
    short_term_set_t predicted_set(const short_term_set_t &reference, std::int32_t delta_rps, const std::vector<bool> &use_delta) {
      // `use_delta` is indexed with the negative deltas first, then the positive ones, and last
      // the reference set's own picture. With negative {-1, -3}, positive {2}, a shift of -1 and
      // everything kept, the result is negative {-1, -2, -4} and positive {1}.
      const auto negatives = reference.negative.size();
      const auto deltas = negatives + reference.positive.size();
      short_term_set_t set;
      // The order of the three steps keeps the list closest first. Positive deltas that fall below
      // zero come from the largest down: {1, 2} shifted by -3 gives -1, then -2. The shift itself
      // is next, then the old negatives, which lie further away. A result of 0 would be the
      // current picture and enters neither list.
      for (auto index = reference.positive.size(); index-- > 0;) {
        const auto poc = reference.positive[index] + delta_rps;
        if (poc < 0 && use_delta[negatives + index]) {
          set.negative.push_back(poc);
        }
      }
      if (delta_rps < 0 && use_delta[deltas]) {
        set.negative.push_back(delta_rps);
      }
      for (std::size_t index = 0; index < negatives; ++index) {
        const auto poc = reference.negative[index] + delta_rps;
        if (poc < 0 && use_delta[index]) {
          set.negative.push_back(poc);
        }
      }
      // The mirror image for the positive side: old negatives that rise above zero, then the shift
      // itself, then the old positives.
      for (auto index = negatives; index-- > 0;) {
        const auto poc = reference.negative[index] + delta_rps;
        if (poc > 0 && use_delta[index]) {
          set.positive.push_back(poc);
        }
      }
      if (delta_rps > 0 && use_delta[deltas]) {
        set.positive.push_back(delta_rps);
      }
      for (std::size_t index = 0; index < reference.positive.size(); ++index) {
        const auto poc = reference.positive[index] + delta_rps;
        if (poc > 0 && use_delta[negatives + index]) {
          set.positive.push_back(poc);
        }
      }
      // Both sides of the reference hold at most 16 entries, so a prediction could reach 33 on one
      // side. Checking here stops sets from growing from one prediction to the next.
      check_limit(static_cast<std::uint32_t>(set.negative.size()), max_delta_pocs, "short-term set too large");
      check_limit(static_cast<std::uint32_t>(set.positive.size()), max_delta_pocs, "short-term set too large");
      return set;
    }

    // The number of flags to read depends on the size of `reference`, so that set must be exact or
    // the following fields are misread.
    template <class Syntax>
    short_term_set_t inter_predicted_set(Syntax &syntax, const short_term_set_t &reference) {
      const auto sign = syntax.bits(1);  // delta_rps_sign
      const auto abs_delta_rps_minus1 = syntax.ue();
      check_limit(abs_delta_rps_minus1, 32767, "abs_delta_rps_minus1 out of range");
      const auto magnitude = static_cast<std::int32_t>(abs_delta_rps_minus1) + 1;
      const auto deltas = reference.negative.size() + reference.positive.size();
      // One entry more than there are deltas, for the reference set's own picture. Entries start
      // as true because the second flag is absent for a picture in use, which is kept.
      std::vector<bool> use_delta(deltas + 1, true);
      for (std::size_t index = 0; index <= deltas; ++index) {
        if (!syntax.bits(1)) {  // used_by_curr_pic_flag
          use_delta[index] = syntax.bits(1) != 0;
        }
      }
      return predicted_set(reference, sign ? -magnitude : magnitude, use_delta);
    }

    // Each distance is coded relative to the previous one, minus 1. With direction -1, the coded
    // values 0 and 1 give -1 and then -1 - 2 = -3.
    template <class Syntax>
    std::vector<std::int32_t> explicit_deltas(Syntax &syntax, std::uint32_t count, std::int32_t direction) {
      std::vector<std::int32_t> deltas;
      std::int32_t poc = 0;
      for (std::uint32_t index = 0; index < count; ++index) {
        const auto delta_minus1 = syntax.ue();
        check_limit(delta_minus1, 32767, "delta_poc_minus1 out of range");
        poc += direction * (static_cast<std::int32_t>(delta_minus1) + 1);
        syntax.bits(1);  // used_by_curr_pic flag
        deltas.push_back(poc);
      }
      return deltas;
    }

    // The sets are built rather than skipped because a predicted one needs the deltas of the set
    // before it. They are dropped at the end; just the position in the stream matters to the
    // caller.
    template <class Syntax>
    void short_term_ref_pic_sets(Syntax &syntax, std::uint32_t count) {
      std::vector<short_term_set_t> sets;
      for (std::uint32_t index = 0; index < count; ++index) {
        // The first set has no predecessor and no such flag; the short circuit leaves that bit
        // unread and guarantees that `sets.back()` exists.
        if (index != 0 && syntax.bits(1)) {  // inter_ref_pic_set_prediction_flag
          sets.push_back(inter_predicted_set(syntax, sets.back()));
          continue;
        }
        const auto negatives = syntax.ue();
        check_limit(negatives, max_delta_pocs, "num_negative_pics out of range");
        const auto positives = syntax.ue();
        check_limit(positives, max_delta_pocs, "num_positive_pics out of range");
        short_term_set_t set;
        set.negative = explicit_deltas(syntax, negatives, -1);
        set.positive = explicit_deltas(syntax, positives, 1);
        sets.push_back(std::move(set));
      }
    }

    // What callers need from an SPS: its own id to match it, the VPS id to follow the chain, and
    // the sub-layer count to read HRD data in its VUI.
    struct sps_fields_t {
      std::uint32_t vps_id = 0;
      std::uint32_t max_sub_layers_minus1 = 0;
      std::uint32_t id = 0;
    };

    /** Goes through an SPS up to (not including) vui_parameters_present_flag. */
    template <class Syntax>
    sps_fields_t sequence_parameter_set(Syntax &syntax) {
      sps_fields_t sps;
      sps.vps_id = syntax.bits(4);
      sps.max_sub_layers_minus1 = syntax.bits(3);
      syntax.bits(1);  // sps_temporal_id_nesting_flag
      profile_tier_level(syntax, true, sps.max_sub_layers_minus1);
      sps.id = syntax.ue();
      check_limit(sps.id, 15, "sps_seq_parameter_set_id out of range");
      const auto chroma_format_idc = syntax.ue();
      check_limit(chroma_format_idc, 3, "chroma_format_idc out of range");
      if (chroma_format_idc == 3) {
        syntax.bits(1);  // separate_colour_plane_flag
      }
      syntax.ue();  // pic_width_in_luma_samples
      syntax.ue();  // pic_height_in_luma_samples
      if (syntax.bits(1)) {  // conformance_window_flag
        for (int offset = 0; offset < 4; ++offset) {
          syntax.ue();
        }
      }
      syntax.ue();  // bit_depth_luma_minus8
      syntax.ue();  // bit_depth_chroma_minus8
      const auto log2_max_poc_lsb_minus4 = syntax.ue();
      // Also keeps the width of the long-term fields below to at most 12 + 4 = 16 bits.
      check_limit(log2_max_poc_lsb_minus4, 12, "log2_max_pic_order_cnt_lsb_minus4 out of range");
      sub_layer_ordering_info(syntax, sps.max_sub_layers_minus1);
      for (int field = 0; field < 6; ++field) {
        syntax.ue();  // coding and transform block sizes, transform hierarchy depths
      }
      // The second flag exists only when the first is 1, which the short circuit respects.
      if (syntax.bits(1) && syntax.bits(1)) {  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
        scaling_list_data(syntax);
      }
      syntax.bits(1);  // amp_enabled_flag
      syntax.bits(1);  // sample_adaptive_offset_enabled_flag
      if (syntax.bits(1)) {  // pcm_enabled_flag
        syntax.bits(8);  // PCM sample bit depths
        syntax.ue();
        syntax.ue();
        syntax.bits(1);  // pcm_loop_filter_disabled_flag
      }
      const auto short_term_sets = syntax.ue();
      check_limit(short_term_sets, 64, "num_short_term_ref_pic_sets out of range");
      short_term_ref_pic_sets(syntax, short_term_sets);
      if (syntax.bits(1)) {  // long_term_ref_pics_present_flag
        const auto long_term_pictures = syntax.ue();
        check_limit(long_term_pictures, 32, "num_long_term_ref_pics_sps out of range");
        for (std::uint32_t picture = 0; picture < long_term_pictures; ++picture) {
          // The width is that of the picture order count's low bits: a coded 4 means 8 bits.
          syntax.bits(static_cast<int>(log2_max_poc_lsb_minus4) + 4);  // lt_ref_pic_poc_lsb_sps
          syntax.bits(1);  // used_by_curr_pic_lt_sps_flag
        }
      }
      syntax.bits(1);  // sps_temporal_mvp_enabled_flag
      syntax.bits(1);  // strong_intra_smoothing_enabled_flag
      return sps;
    }

    // Used to get past the encoder's VUI. Its values are thrown away, but its exact length
    // matters, since the extension data behind it is copied from where this stops.
    template <class Syntax>
    void vui_parameters(Syntax &syntax, std::uint32_t max_sub_layers_minus1) {
      // The ratio code is read only when the flag is 1, and the explicit size only when that code
      // is 255.
      if (syntax.bits(1) && syntax.bits(8) == extended_sar) {  // aspect_ratio_info_present_flag, aspect_ratio_idc
        syntax.bits(32);  // sar_width, sar_height
      }
      if (syntax.bits(1)) {  // overscan_info_present_flag
        syntax.bits(1);
      }
      if (syntax.bits(1)) {  // video_signal_type_present_flag
        syntax.bits(4);  // video_format, video_full_range_flag
        if (syntax.bits(1)) {  // colour_description_present_flag
          // Primaries, transfer and matrix, 8 bits apiece.
          syntax.bits(24);
        }
      }
      if (syntax.bits(1)) {  // chroma_loc_info_present_flag
        syntax.ue();
        syntax.ue();
      }
      syntax.bits(3);  // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
      if (syntax.bits(1)) {  // default_display_window_flag
        for (int offset = 0; offset < 4; ++offset) {
          syntax.ue();
        }
      }
      if (syntax.bits(1)) {  // vui_timing_info_present_flag
        syntax.bits(32);
        syntax.bits(32);
        if (syntax.bits(1)) {
          syntax.ue();
        }
        // This flag lies inside the timing part, so it is read only if timing is present.
        if (syntax.bits(1)) {  // vui_hrd_parameters_present_flag
          hrd_parameters(syntax, true, max_sub_layers_minus1);
        }
      }
      if (syntax.bits(1)) {  // bitstream_restriction_flag
        syntax.bits(3);
        for (int field = 0; field < 5; ++field) {
          syntax.ue();
        }
      }
    }

    /** Writes the fixed VUI: colour description, range, the VPS's timing and bitstream restrictions. */
    void write_vui(bit_writer_t &out, const AVCodecContext &context, const vps_timing_t &timing) {
      // The field order must match what `vui_parameters` reads. The presence flags written as 0
      // leave out their parts altogether.
      out.bit(0);  // aspect_ratio_info_present_flag
      out.bit(0);  // overscan_info_present_flag
      out.bit(1);  // video_signal_type_present_flag
      out.bits(5, 3);  // video_format: unspecified
      // JPEG range is signalled as full range; any other value, unspecified included, as limited.
      out.bit(context.color_range == AVCOL_RANGE_JPEG ? 1 : 0);
      out.bit(1);  // colour_description_present_flag
      out.bits(static_cast<std::uint32_t>(context.color_primaries), 8);
      out.bits(static_cast<std::uint32_t>(context.color_trc), 8);
      out.bits(static_cast<std::uint32_t>(context.colorspace), 8);
      out.bit(0);  // chroma_loc_info_present_flag
      out.bits(0, 3);  // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
      out.bit(0);  // default_display_window_flag
      // Taken from the VPS; timing in the encoder's own VUI is not carried over.
      out.bit(timing.present ? 1 : 0);
      if (timing.present) {
        out.bits(timing.num_units_in_tick, 32);
        out.bits(timing.time_scale, 32);
        out.bit(timing.poc_proportional_to_timing ? 1 : 0);
        if (timing.poc_proportional_to_timing) {
          out.ue(timing.num_ticks_poc_diff_one_minus1);
        }
        // Belongs to the timing part, so it is written only there. HRD data of the old VUI is
        // thereby dropped.
        out.bit(0);  // vui_hrd_parameters_present_flag
      }
      out.bit(1);  // bitstream_restriction_flag
      out.bit(0);  // tiles_fixed_structure_flag
      out.bit(1);  // motion_vectors_over_pic_boundaries_flag
      out.bit(1);  // restricted_ref_pic_lists_flag
      out.ue(0);  // min_spatial_segmentation_idc
      out.ue(0);  // max_bytes_per_pic_denom
      out.ue(0);  // max_bits_per_min_cu_denom
      out.ue(15);  // log2_max_mv_length_horizontal
      out.ue(15);  // log2_max_mv_length_vertical
    }

    /** A parameter-set NAL unit with its RBSP. */
    struct unit_t {
      // A view into the packet, which must outlive the unit; `rbsp` is an own copy without the NAL
      // header.
      std::string_view nal;
      std::vector<std::uint8_t> rbsp;
    };

    // The unit must have at least the two header bytes; `find_unit` passes on only longer ones.
    unit_t make_unit(std::string_view nal) {
      return {nal, detail::remove_emulation_prevention(nal.substr(nal_header_size))};
    }

    /** The first unit of `type` whose id (read by `read_id` from its RBSP) is `id`. */
    template <class ReadId>
    unit_t find_unit(const std::vector<std::string_view> &units, int type, std::uint32_t id, const char *missing, ReadId &&read_id) {
      // If an id occurs twice, the first unit wins. An unreadable unit of the wanted type ahead of
      // the match ends the search, because the exception from `read_id` is not caught here.
      for (const auto nal : units) {
        if (nal.size() <= nal_header_size || nal_type(nal) != type) {
          continue;
        }
        auto unit = make_unit(nal);
        bit_reader_t reader {unit.rbsp};
        if (read_id(reader) == id) {
          return unit;
        }
      }
      throw syntax_error {missing};
    }

    /** The VPS and SPS that the packet's first picture refers to. */
    struct active_sets_t {
      unit_t vps;
      unit_t sps;
    };

    // Uses the first slice unit in the packet. A type 19 unit has two flags ahead of the PPS id, a
    // type 1 unit just one.
    std::uint32_t first_slice_pps_id(const std::vector<std::string_view> &units) {
      for (const auto nal : units) {
        if (nal.size() <= nal_header_size || nal_type(nal) >= first_non_vcl_type) {
          continue;
        }
        const auto rbsp = detail::remove_emulation_prevention(nal.substr(nal_header_size));
        bit_reader_t reader {rbsp};
        reader.bit();  // first_slice_segment_in_pic_flag
        if (nal_type(nal) >= first_irap_type && nal_type(nal) <= last_irap_type) {
          reader.bit();  // no_output_of_prior_pics_flag
        }
        const auto pps_id = reader.ue();
        check_limit(pps_id, 63, "slice_pic_parameter_set_id out of range");
        return pps_id;
      }
      throw syntax_error {"no picture in packet"};
    }

    // Follows the ids backwards, so a packet with several parameter sets gives the ones in use
    // rather than the first ones. A link missing from the packet throws, even if an earlier packet
    // had it.
    active_sets_t active_sets(std::string_view packet) {
      const auto units = detail::split_nal_units(packet);
      const auto pps_id = first_slice_pps_id(units);
      std::uint32_t sps_id = 0;
      find_unit(units, nal_pps, pps_id, "no picture parameter set", [&](bit_reader_t &reader) {
        const auto id = reader.ue();
        // Overwritten for each PPS that is tried. The search stops at the match, so the value left
        // belongs to the right one.
        sps_id = reader.ue();
        return id;
      });
      std::uint32_t vps_id = 0;
      auto sps = find_unit(units, nal_sps, sps_id, "no sequence parameter set", [&](bit_reader_t &reader) {
        syntax_reader_t syntax {reader};
        // The id lies behind fields of varying length, so the SPS has to be walked. The walk
        // continues to the VUI flag, so a truncated set is noticed here.
        const auto fields = sequence_parameter_set(syntax);
        vps_id = fields.vps_id;
        return fields.id;
      });
      auto vps = find_unit(units, nal_vps, vps_id, "no video parameter set", [](bit_reader_t &reader) {
        // The id is the first field of a VPS, so no full walk is needed.
        return reader.bits(4);
      });
      return {std::move(vps), std::move(sps)};
    }

    /** The rewritten VPS: entry 4 of the profile compatibility flags set, everything else copied. */
    std::string rewrite_vps(const unit_t &vps, vps_timing_t &timing) {
      bit_reader_t reader {vps.rbsp};
      bit_writer_t writer;
      syntax_rewriter_t rewriter {{reader, writer}};
      // `timing` is an output: it is filled from the same pass that copies the fields.
      timing = video_parameter_set(rewriter).timing;
      // Copies from the extension flag up to the stop bit, then writes a new stop bit and
      // alignment.
      rewriter.copy_rest();
      return detail::write_nal_unit(vps.nal.substr(0, nal_header_size), writer.bytes);
    }

    /** The rewritten SPS: the fixed VUI in place of the encoder's, extension data copied. */
    std::string rewrite_sps(const unit_t &sps, const AVCodecContext &context, const vps_timing_t &timing) {
      bit_reader_t reader {sps.rbsp};
      bit_writer_t writer;
      syntax_rewriter_t rewriter {{reader, writer}};
      const auto fields = sequence_parameter_set(rewriter);
      // Read from `reader` directly, not through the rewriter, so the encoder's flag does not
      // reach the output.
      if (reader.bit()) {  // the encoder's VUI, replaced as a whole
        // A plain reader on the same position: the old VUI is consumed and nothing of it is
        // written.
        syntax_reader_t old_vui {reader};
        vui_parameters(old_vui, fields.max_sub_layers_minus1);
      }
      // Set even when the encoder had no VUI, since one is written in either case.
      writer.bit(1);
      write_vui(writer, context, timing);
      // The reader now stands right behind the old VUI or its 0 flag, so what follows is the
      // extension part.
      rewriter.copy_rest();
      return detail::write_nal_unit(sps.nal.substr(0, nal_header_size), writer.bytes);
    }
  }  // namespace

  namespace detail {
    bool hevc_sps_has_vui(std::string_view packet) {
      try {
        const auto sets = active_sets(packet);
        // A new reader starts at bit 0 again; after the walk the next bit is the VUI flag.
        bit_reader_t reader {sets.sps.rbsp};
        syntax_reader_t syntax {reader};
        sequence_parameter_set(syntax);
        return reader.bit() != 0;
      } catch (const syntax_error &failure) {
        BOOST_LOG(error) << "Couldn't read packet: " << failure.what();
        return false;
      }
    }
  }  // namespace detail

  std::pair<nal_pair_t, nal_pair_t> rewrite_hevc_vps_sps(AVCodecContext *context, std::string_view packet) {
    try {
      const auto sets = active_sets(packet);
      vps_timing_t timing;
      // Must come before the SPS: `rewrite_vps` fills `timing`, which `rewrite_sps` writes into
      // the VUI.
      nal_pair_t vps {detail::with_start_code(sets.vps.nal), rewrite_vps(sets.vps, timing)};
      nal_pair_t sps {detail::with_start_code(sets.sps.nal), rewrite_sps(sets.sps, *context, timing)};
      return {std::move(vps), std::move(sps)};
    } catch (const syntax_error &failure) {
      BOOST_LOG(error) << "Couldn't read packet: " << failure.what();
      // One failure empties both pairs, so a caller does not get a new VPS without its matching
      // SPS.
      return {};
    }
  }
}  // namespace cbs
