/**
 * @file src/video/cbs_bitstream.h
 * @brief Private helpers of the parameter-set reader and writer: NAL units of
 *        an Annex B stream, emulation prevention, and bit readers and writers
 *        that throw `syntax_error` instead of reading past the end.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cbs::detail {
  /** A parameter set that is truncated or breaks a syntax bound; `what()` says which. */
  struct syntax_error: std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  /** Throws `syntax_error` with `text` when `value` exceeds `limit`. */
  inline void check_limit(std::uint32_t value, std::uint32_t limit, const char *text) {
    if (value > limit) {
      throw syntax_error {text};
    }
  }

  /** Reads bits MSB first from an RBSP. */
  class bit_reader_t {
  public:
    explicit bit_reader_t(const std::vector<std::uint8_t> &bytes):
        _bytes {bytes} {
    }

    std::uint32_t bit() {
      if (_position >= _bytes.size() * 8) {
        throw syntax_error {"truncated parameter set"};
      }
      const auto value = (_bytes[_position / 8] >> (7 - _position % 8)) & 1u;
      ++_position;
      return value;
    }

    /** Up to 32 bits. */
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
          throw syntax_error {"Exp-Golomb code longer than 32 bits"};
        }
      }
      return static_cast<std::uint32_t>((std::uint64_t {1} << leading_zeros) - 1 + bits(leading_zeros));
    }

    std::int32_t se() {
      const auto code = ue();
      return (code & 1) ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
    }

    std::size_t position() const {
      return _position;
    }

    /** Position of the RBSP stop bit (the last bit set); throws when the RBSP has none. */
    std::size_t stop_bit_position() const {
      for (auto byte = _bytes.size(); byte > 0; --byte) {
        const auto value = _bytes[byte - 1];
        for (int bit = 0; bit < 8; ++bit) {
          if (value & (1u << bit)) {
            return (byte - 1) * 8 + static_cast<std::size_t>(7 - bit);
          }
        }
      }
      throw syntax_error {"parameter set without stop bit"};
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

    /** Up to 32 bits. */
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

    /** rbsp_trailing_bits: the stop bit and zero bits up to the byte boundary. */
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

  /** Reads fields and writes them again unchanged, unless the caller writes something else. */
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

    /** Copies the bits that remain before the RBSP stop bit (extension data included), then ends the RBSP. */
    void copy_rest() {
      const auto stop = in.stop_bit_position();
      if (in.position() > stop) {
        throw syntax_error {"parameter set longer than its RBSP"};
      }
      while (in.position() < stop) {
        out.bit(in.bit());
      }
      out.trailing_bits();
    }
  };

  /** The NAL units (header and payload, without start codes) of an Annex B byte stream. */
  std::vector<std::string_view> split_nal_units(std::string_view stream);

  /** The RBSP of a NAL unit's payload (emulation prevention bytes removed). */
  std::vector<std::uint8_t> remove_emulation_prevention(std::string_view payload);

  /** A NAL unit with the start code 00 00 00 01, `header` and `rbsp` with emulation prevention. */
  std::string write_nal_unit(std::string_view header, const std::vector<std::uint8_t> &rbsp);

  /** The start code 00 00 00 01 followed by the unit's own bytes. */
  std::string with_start_code(std::string_view nal);

  /** Whether the SPS of the packet's first picture has VUI; false (logged) when unreadable. */
  bool hevc_sps_has_vui(std::string_view packet);
}  // namespace cbs::detail
