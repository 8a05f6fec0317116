/**
 * @file src/video/cbs.cpp
 * @brief A small H.264 parameter-set reader: finds NAL units in an Annex B
 *        packet, removes emulation prevention and reads the SPS fields up to
 *        its VUI flag. Every read is bounds-checked; truncated or foreign
 *        input gives an error, never a read past the end.
 */
#include "src/video/cbs.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "src/core/logging.h"

namespace cbs {
  namespace {
    constexpr int h264_nal_sps = 7;

    struct truncated_error: std::runtime_error {
      truncated_error():
          std::runtime_error {"truncated"} {
      }
    };

    /** Reads bits MSB first from an RBSP; throws `truncated_error` past the end. */
    class bit_reader_t {
    public:
      explicit bit_reader_t(const std::vector<std::uint8_t> &bytes):
          _bytes {bytes} {
      }

      std::uint32_t bit() {
        if (_position >= _bytes.size() * 8) {
          throw truncated_error {};
        }
        const auto value = (_bytes[_position / 8] >> (7 - _position % 8)) & 1u;
        ++_position;
        return value;
      }

      std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int index = 0; index < count; ++index) {
          value = (value << 1) | bit();
        }
        return value;
      }

      std::uint32_t ue() {
        int leading_zeros = 0;
        while (bit() == 0) {
          if (++leading_zeros > 31) {
            throw truncated_error {};
          }
        }
        return ((1u << leading_zeros) - 1) + bits(leading_zeros);
      }

      std::int32_t se() {
        const auto code = ue();
        return (code & 1) ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
      }

    private:
      const std::vector<std::uint8_t> &_bytes;
      std::size_t _position = 0;
    };

    /** Writes bits MSB first. */
    class bit_writer_t {
    public:
      void bit(std::uint32_t value) {
        if (_used == 0) {
          bytes.push_back(0);
        }
        if (value & 1) {
          bytes.back() |= static_cast<std::uint8_t>(0x80 >> _used);
        }
        _used = (_used + 1) % 8;
      }

      void bits(std::uint32_t value, int count) {
        for (int index = count - 1; index >= 0; --index) {
          bit(value >> index);
        }
      }

      void ue(std::uint32_t value) {
        const std::uint64_t code = static_cast<std::uint64_t>(value) + 1;
        int length = 0;
        while ((code >> length) > 1) {
          ++length;
        }
        bits(0, length);
        for (int index = length; index >= 0; --index) {
          bit(static_cast<std::uint32_t>(code >> index));
        }
      }

      void se(std::int32_t value) {
        ue(value > 0 ? static_cast<std::uint32_t>(value) * 2 - 1 : static_cast<std::uint32_t>(-static_cast<std::int64_t>(value)) * 2);
      }

      void trailing_bits() {
        bit(1);
        while (_used != 0) {
          bit(0);
        }
      }

      std::vector<std::uint8_t> bytes;

    private:
      int _used = 0;
    };

    /** Reads fields and writes them again unchanged unless the caller writes something else. */
    struct bit_copier_t {
      bit_reader_t &in;
      bit_writer_t &out;

      std::uint32_t bits(int count) {
        const auto value = in.bits(count);
        out.bits(value, count);
        return value;
      }

      std::uint32_t ue() {
        const auto value = in.ue();
        out.ue(value);
        return value;
      }

      std::int32_t se() {
        const auto value = in.se();
        out.se(value);
        return value;
      }
    };

    /** The payloads (without start codes) of the NAL units in an Annex B byte stream. */
    std::vector<std::string_view> split_nal_units(std::string_view stream) {
      std::vector<std::string_view> units;
      std::size_t start = std::string_view::npos;
      std::size_t index = 0;
      while (index + 3 <= stream.size()) {
        if (stream[index] == 0 && stream[index + 1] == 0 && stream[index + 2] == 1) {
          if (start != std::string_view::npos) {
            auto end = index;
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

    std::vector<std::uint8_t> remove_emulation_prevention(std::string_view nal) {
      std::vector<std::uint8_t> rbsp;
      rbsp.reserve(nal.size());
      int zeros = 0;
      for (const char character : nal) {
        const auto byte = static_cast<std::uint8_t>(character);
        if (zeros >= 2 && byte == 3) {
          zeros = 0;
          continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
      }
      return rbsp;
    }

    std::string add_emulation_prevention(std::uint8_t header, const std::vector<std::uint8_t> &rbsp) {
      std::string nal {"\0\0\0\1", 4};
      nal.push_back(static_cast<char>(header));
      int zeros = 0;
      for (const auto byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
          nal.push_back(3);
          zeros = 0;
        }
        nal.push_back(static_cast<char>(byte));
        zeros = byte == 0 ? zeros + 1 : 0;
      }
      return nal;
    }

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
      const auto profile_idc = reader.bits(8);
      reader.bits(16);  // constraint flags, level
      reader.ue();  // seq_parameter_set_id
      if (h264_profile_has_chroma_info(profile_idc)) {
        const auto chroma_format_idc = reader.ue();
        if (chroma_format_idc == 3) {
          reader.bits(1);
        }
        reader.ue();
        reader.ue();
        reader.bits(1);
        if (reader.bits(1)) {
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
        if (cycle > 255) {
          throw truncated_error {};
        }
        for (std::uint32_t index = 0; index < cycle; ++index) {
          reader.se();
        }
      }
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
      out.ue(0);  // max_num_reorder_frames
      out.ue(max_num_ref_frames);  // max_dec_frame_buffering
    }

    std::optional<std::string_view> find_nal(std::string_view packet, int type_mask, int type) {
      for (const auto nal : split_nal_units(packet)) {
        if (!nal.empty() && (static_cast<std::uint8_t>(nal[0]) & type_mask) == type) {
          return nal;
        }
      }
      return std::nullopt;
    }
  }  // namespace

  bool sps_has_vui(std::string_view packet, int video_format) {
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
    } catch (const truncated_error &) {
      BOOST_LOG(error) << "Couldn't read packet: truncated sequence parameter set";
    }
    return false;
  }

  nal_pair_t rewrite_h264_sps(AVCodecContext *context, std::string_view packet) {
    const auto nal = find_nal(packet, 0x1f, h264_nal_sps);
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
        max_num_ref_frames = reader.ue();
        if (context->refs > 0) {
          max_num_ref_frames = static_cast<std::uint32_t>(context->refs);
        }
        writer.ue(max_num_ref_frames);
      });
      reader.bit();  // the encoder's VUI flag; its VUI is replaced as a whole
      writer.bit(1);
      write_h264_vui(writer, *context, max_num_ref_frames);
      writer.trailing_bits();

      nal_pair_t pair;
      pair.old = std::string {"\0\0\0\1", 4};
      pair.old.append(*nal);
      pair._new = add_emulation_prevention(static_cast<std::uint8_t>((*nal)[0]), writer.bytes);
      return pair;
    } catch (const truncated_error &) {
      BOOST_LOG(error) << "Couldn't read packet: truncated sequence parameter set";
      return {};
    }
  }

  std::pair<nal_pair_t, nal_pair_t> rewrite_hevc_vps_sps(AVCodecContext *context, std::string_view packet) {
    (void) context;
    (void) packet;
    BOOST_LOG(error) << "Couldn't read packet: parameter-set writing is not available";
    return {};
  }
}  // namespace cbs
