/**
 * @file src/video/cbs.cpp
 * @brief The H.264 side of the parameter-set reader and writer, and the
 *        Annex B and emulation-prevention helpers both codecs share. Every
 *        read is bounds-checked; truncated or foreign input gives an error,
 *        never a read past the end.
 */
#include "src/video/cbs.h"

#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "src/core/logging.h"
#include "src/video/cbs_bitstream.h"

namespace cbs {
  namespace {
    // Checks an H.264 sequence parameter set for VUI and rewrites it with a fixed one. A packet is
    // split at its start codes, the SPS is picked by NAL type, its emulation prevention bytes are
    // removed, and one walk goes through the fields up to the VUI flag. Given a plain reader that
    // walk just looks; given a copier it also writes the same fields out again. Syntax errors
    // travel as exceptions up to the public functions, which log them and return false or an empty
    // pair. The stream helpers in `detail` serve HEVC too.
    constexpr int h264_nal_sps = 7;

    using detail::bit_copier_t;
    using detail::bit_reader_t;
    using detail::bit_writer_t;
    using detail::remove_emulation_prevention;
    using detail::split_nal_units;
    using detail::syntax_error;

    // Entries are coded as differences from the previous scale. Once `next_scale` is 0 the stream
    // holds no more differences for this list, so reading stops although the loop runs on. A first
    // difference of -8 gives (8 - 8 + 256) % 256 = 0, and one field is all that is read.
    template <class Reader>
    void skip_scaling_list(Reader &reader, int size) {
      int last_scale = 8;
      int next_scale = 8;
      for (int index = 0; index < size; ++index) {
        if (next_scale != 0) {
          next_scale = (last_scale + reader.se() + 256) % 256;
        }
        last_scale = next_scale == 0 ? last_scale : next_scale;
      }
    }

    // These profiles carry chroma format, bit depths and scaling matrices in the SPS. Profile 100
    // has them and 77 does not; a wrong answer here would shift every later field.
    bool h264_profile_has_chroma_info(std::uint32_t profile_idc) {
      switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139: case 134: case 135:
          return true;
        default:
          return false;
      }
    }

    /**
     * @brief Goes through an H.264 SPS from its first field up to (not
     *        including) its VUI flag; `on_max_num_ref_frames` sees the field
     *        after it was read.
     */
    template <class Reader, class OnRefs>
    void walk_h264_sps(Reader &reader, OnRefs &&on_max_num_ref_frames) {
      // `reader` needs just `bits`, `ue` and `se`, so a `bit_reader_t` or a `bit_copier_t` fits.
      // Dropping or adding one read misaligns everything after it.
      const auto profile_idc = reader.bits(8);
      reader.bits(16);  // constraint flags, level
      reader.ue();  // seq_parameter_set_id
      if (h264_profile_has_chroma_info(profile_idc)) {
        const auto chroma_format_idc = reader.ue();
        if (chroma_format_idc == 3) {
          reader.bits(1);
        }
        // The two bit depths, then the transform bypass flag; the next bit says whether scaling
        // lists follow.
        reader.ue();
        reader.ue();
        reader.bits(1);
        if (reader.bits(1)) {
          // 4:4:4 has four more 8x8 lists. The first six lists are 4x4 with 16 entries, the others
          // 8x8 with 64.
          const int lists = chroma_format_idc != 3 ? 8 : 12;
          for (int list = 0; list < lists; ++list) {
            if (reader.bits(1)) {
              skip_scaling_list(reader, list < 6 ? 16 : 64);
            }
          }
        }
      }
      reader.ue();  // log2_max_frame_num_minus4
      const auto poc_type = reader.ue();
      if (poc_type == 0) {
        reader.ue();
      } else if (poc_type == 1) {
        reader.bits(1);
        reader.se();
        reader.se();
        const auto cycle = reader.ue();
        detail::check_limit(cycle, 255, "too many reference frames in a picture order cycle");
        for (std::uint32_t index = 0; index < cycle; ++index) {
          reader.se();
        }
      }
      // The callback must consume this field itself, because the walk does not. `h264_vui_flag`
      // reads and drops it; `rewrite_h264_sps` reads it and may write another value.
      on_max_num_ref_frames();
      reader.bits(1);
      reader.ue();
      reader.ue();
      if (!reader.bits(1)) {  // frame_mbs_only_flag
        reader.bits(1);
      }
      reader.bits(1);
      if (reader.bits(1)) {  // frame_cropping_flag
        reader.ue();
        reader.ue();
        reader.ue();
        reader.ue();
      }
    }

    /** Reads an H.264 SPS payload (header byte first) up to its VUI flag. */
    bool h264_vui_flag(std::string_view nal) {
      // Skips the one-byte NAL header. The unit must not be empty; the caller checks that.
      const auto rbsp = remove_emulation_prevention(nal.substr(1));
      bit_reader_t reader {rbsp};
      walk_h264_sps(reader, [&] {
        reader.ue();
      });
      return reader.bit() != 0;
    }

    /** Writes the fixed VUI: colour description, range and bitstream restrictions. */
    void write_h264_vui(bit_writer_t &out, const AVCodecContext &context, std::uint32_t max_num_ref_frames) {
      out.bit(0);  // aspect_ratio_info_present_flag
      out.bit(0);  // overscan_info_present_flag
      out.bit(1);  // video_signal_type_present_flag
      out.bits(5, 3);  // video_format: unspecified
      out.bit(context.color_range == AVCOL_RANGE_JPEG ? 1 : 0);
      out.bit(1);  // colour_description_present_flag
      out.bits(context.color_primaries, 8);
      out.bits(context.color_trc, 8);
      out.bits(context.colorspace, 8);
      out.bit(0);  // chroma_loc_info_present_flag
      out.bit(0);  // timing_info_present_flag
      out.bit(0);  // nal_hrd_parameters_present_flag
      out.bit(0);  // vcl_hrd_parameters_present_flag
      out.bit(0);  // pic_struct_present_flag
      out.bit(1);  // bitstream_restriction_flag
      out.bit(1);  // motion_vectors_over_pic_boundaries_flag
      out.ue(0);  // max_bytes_per_pic_denom
      out.ue(0);  // max_bits_per_mb_denom
      out.ue(16);  // log2_max_mv_length_horizontal
      out.ue(16);  // log2_max_mv_length_vertical
      // With no reordering announced, a decoder need not hold pictures back before output.
      out.ue(0);  // max_num_reorder_frames
      // The buffer may not be smaller than the number of reference frames, so it follows the value
      // written earlier in the same SPS.
      out.ue(max_num_ref_frames);  // max_dec_frame_buffering
    }

    // The result is a view into `packet` and lives no longer than it. For H.264 the mask 0x1f
    // keeps the type bits: 0x67 & 0x1f = 7, an SPS.
    std::optional<std::string_view> find_nal(std::string_view packet, int type_mask, int type) {
      for (const auto nal : split_nal_units(packet)) {
        if (!nal.empty() && (static_cast<std::uint8_t>(nal[0]) & type_mask) == type) {
          return nal;
        }
      }
      return std::nullopt;
    }
  }  // namespace

  namespace detail {
    // The units are views into `stream`. Bytes before the first start code are ignored, and two
    // adjacent start codes give an empty unit, which is why callers test for emptiness.
    std::vector<std::string_view> split_nal_units(std::string_view stream) {
      std::vector<std::string_view> units;
      std::size_t start = std::string_view::npos;
      std::size_t index = 0;
      while (index + 3 <= stream.size()) {
        if (stream[index] == 0 && stream[index + 1] == 0 && stream[index + 2] == 1) {
          if (start != std::string_view::npos) {
            auto end = index;
            // Zeros before a start code are not part of the unit. The search matches 00 00 01, so
            // the first zero of a four-byte start code lands here and is cut off.
            while (end > start && stream[end - 1] == 0) {
              --end;
            }
            units.push_back(stream.substr(start, end - start));
          }
          index += 3;
          start = index;
          continue;
        }
        ++index;
      }
      if (start != std::string_view::npos && start < stream.size()) {
        units.push_back(stream.substr(start));
      }
      return units;
    }

    std::vector<std::uint8_t> remove_emulation_prevention(std::string_view payload) {
      std::vector<std::uint8_t> rbsp;
      rbsp.reserve(payload.size());
      int zeros = 0;
      for (const char character : payload) {
        const auto byte = static_cast<std::uint8_t>(character);
        // A 3 after two zeros is padding: 00 00 03 01 becomes 00 00 01. The zero count restarts,
        // so the next pair of zeros is judged afresh.
        if (zeros >= 2 && byte == 3) {
          zeros = 0;
          continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
      }
      return rbsp;
    }

    std::string write_nal_unit(std::string_view header, const std::vector<std::uint8_t> &rbsp) {
      auto nal = with_start_code(header);
      int zeros = 0;
      for (const auto byte : rbsp) {
        // The reverse of the removal: 00 00 01 in the RBSP becomes 00 00 03 01, so the payload
        // cannot imitate a start code. 3 itself is escaped as well, or a reader would drop it.
        if (zeros >= 2 && byte <= 3) {
          nal.push_back(3);
          zeros = 0;
        }
        nal.push_back(static_cast<char>(byte));
        zeros = byte == 0 ? zeros + 1 : 0;
      }
      return nal;
    }

    std::string with_start_code(std::string_view nal) {
      // The length is given because the literal starts with zero bytes, at which a plain C string
      // would end.
      std::string bytes {"\0\0\0\1", 4};
      bytes.append(nal);
      return bytes;
    }
  }  // namespace detail

  bool sps_has_vui(std::string_view packet, int video_format) {
    if (video_format == 1) {
      return detail::hevc_sps_has_vui(packet);
    }
    if (video_format != 0) {
      BOOST_LOG(error) << "Couldn't read packet: no reader for video format " << video_format;
      return false;
    }
    try {
      for (const auto nal : split_nal_units(packet)) {
        if (!nal.empty() && (static_cast<std::uint8_t>(nal[0]) & 0x1f) == h264_nal_sps) {
          return h264_vui_flag(nal);
        }
      }
      BOOST_LOG(error) << "Couldn't read packet: no sequence parameter set";
    } catch (const syntax_error &failure) {
      BOOST_LOG(error) << "Couldn't read packet: " << failure.what();
    }
    return false;
  }

  nal_pair_t rewrite_h264_sps(AVCodecContext *context, std::string_view packet) {
    const auto nal = find_nal(packet, 0x1f, h264_nal_sps);
    // A unit of one byte is just the header, with nothing to parse.
    if (!nal || nal->size() < 2) {
      BOOST_LOG(error) << "Couldn't read packet: no sequence parameter set";
      return {};
    }
    try {
      const auto rbsp = remove_emulation_prevention(nal->substr(1));
      bit_reader_t reader {rbsp};
      bit_writer_t writer;
      bit_copier_t copier {reader, writer};
      std::uint32_t max_num_ref_frames = 0;
      walk_h264_sps(copier, [&] {
        // Reads through `reader` rather than `copier`, so the encoder's value is not copied and
        // the chosen one is written in its place. With `refs` at 0 the encoder's value stays.
        max_num_ref_frames = reader.ue();
        if (context->refs > 0) {
          max_num_ref_frames = static_cast<std::uint32_t>(context->refs);
        }
        writer.ue(max_num_ref_frames);
      });
      reader.bit();  // the encoder's VUI flag; its VUI is replaced as a whole
      writer.bit(1);
      write_h264_vui(writer, *context, max_num_ref_frames);
      // VUI is the last element of this SPS syntax, so nothing needs copying after it.
      writer.trailing_bits();

      nal_pair_t pair;
      // Gets a four-byte start code even where the packet had a three-byte one; the unit's own
      // bytes are unchanged.
      pair.old = detail::with_start_code(*nal);
      pair._new = detail::write_nal_unit(nal->substr(0, 1), writer.bytes);
      return pair;
    } catch (const syntax_error &failure) {
      BOOST_LOG(error) << "Couldn't read packet: " << failure.what();
      return {};
    }
  }
}  // namespace cbs
