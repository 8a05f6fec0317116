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

    void skip_scaling_list(bit_reader_t &reader, int size) {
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

    /** Reads an H.264 SPS payload (header byte first) up to its VUI flag. */
    bool h264_vui_flag(std::string_view nal) {
      const auto rbsp = remove_emulation_prevention(nal.substr(1));
      bit_reader_t reader {rbsp};
      const auto profile_idc = reader.bits(8);
      reader.bits(16);  // constraint flags, level
      reader.ue();  // seq_parameter_set_id
      if (h264_profile_has_chroma_info(profile_idc)) {
        const auto chroma_format_idc = reader.ue();
        if (chroma_format_idc == 3) {
          reader.bit();
        }
        reader.ue();
        reader.ue();
        reader.bit();
        if (reader.bit()) {
          const int lists = chroma_format_idc != 3 ? 8 : 12;
          for (int list = 0; list < lists; ++list) {
            if (reader.bit()) {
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
        reader.bit();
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
      reader.ue();  // max_num_ref_frames
      reader.bit();
      reader.ue();
      reader.ue();
      if (!reader.bit()) {  // frame_mbs_only_flag
        reader.bit();
      }
      reader.bit();
      if (reader.bit()) {  // frame_cropping_flag
        reader.ue();
        reader.ue();
        reader.ue();
        reader.ue();
      }
      return reader.bit() != 0;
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
    (void) context;
    (void) packet;
    BOOST_LOG(error) << "Couldn't read packet: parameter-set writing is not available";
    return {};
  }

  std::pair<nal_pair_t, nal_pair_t> rewrite_hevc_vps_sps(AVCodecContext *context, std::string_view packet) {
    (void) context;
    (void) packet;
    BOOST_LOG(error) << "Couldn't read packet: parameter-set writing is not available";
    return {};
  }
}  // namespace cbs
