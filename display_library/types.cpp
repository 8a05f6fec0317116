/**
 * @file display_library/types.cpp
 * @brief EDID parsing and the tolerant comparison of a display's state.
 */
#include "display_library/types.h"

#include "display_library/logging.h"

#include <array>
#include <cmath>
#include <iomanip>
#include <numeric>
#include <sstream>

namespace display_device {
  namespace {
    // Parsing reads nothing past this size, and the highest offset it uses is 15, so the one size
    // check in parse covers the byte_at calls that follow it.
    constexpr std::size_t edid_base_block_size {128};
    constexpr std::array<std::uint8_t, 8> edid_fixed_header {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

    // Does no bounds check; the caller must have established that the index lies inside the span.
    std::uint8_t byte_at(std::span<const std::byte> data, std::size_t index) {
      return std::to_integer<std::uint8_t>(data[index]);
    }

    bool has_fixed_header(std::span<const std::byte> data) {
      for (std::size_t index = 0; index < edid_fixed_header.size(); ++index) {
        if (byte_at(data, index) != edid_fixed_header[index]) {
          return false;
        }
      }
      return true;
    }

    // The bytes of a valid block add up to a multiple of 256, its last byte making up the
    // difference: if the first 127 sum to 1000 (232 modulo 256), the last must be 24.
    bool has_valid_checksum(std::span<const std::byte> data) {
      unsigned sum = 0;
      for (std::size_t index = 0; index < edid_base_block_size; ++index) {
        sum += byte_at(data, index);
      }
      return sum % 256 == 0;
    }

    /** @brief The three letters of the big-endian manufacturer field, or empty when one is out of range. */
    std::optional<std::string> manufacturer_letters(std::uint8_t high, std::uint8_t low) {
      // Five bits per letter, 1 standing for A, with the top bit of the high byte ignored. Bytes
      // 0x04 and 0x43 give 1, 2 and 3, so "ABC"; the middle code straddles both bytes.
      const std::array<unsigned, 3> codes {
        (high >> 2u) & 0x1Fu,
        ((high & 0x03u) << 3u) | ((low >> 5u) & 0x07u),
        low & 0x1Fu,
      };
      std::string letters;
      for (const auto code : codes) {
        if (code < 1 || code > 26) {
          return std::nullopt;
        }
        letters.push_back(static_cast<char>(64 + code));
      }
      return letters;
    }

    /** @brief Equal within twelve significant digits; NaN equals nothing. */
    bool tolerantlyEqual(double left, double right) {
      // The allowed difference scales with the smaller magnitude: 59.94 matches a value 1e-11 away
      // but not one 1e-10 away. Zero therefore matches only zero.
      return std::min(std::fabs(left), std::fabs(right)) >= std::fabs(left - right) * 1e12;
    }

    // Fractions are compared member by member, so 60/1 differs from 120/2, and also from the
    // double 60.0.
    bool tolerantlyEqual(const FloatingPoint &left, const FloatingPoint &right) {
      if (left.index() != right.index()) {
        return false;
      }
      if (const auto *left_double = std::get_if<double>(&left)) {
        return tolerantlyEqual(*left_double, std::get<double>(right));
      }
      return std::get<Rational>(left) == std::get<Rational>(right);
    }
  }  // namespace

  std::optional<EdidData> EdidData::parse(std::span<const std::byte> data) {
    if (data.empty()) {
      return std::nullopt;
    }
    if (data.size() < edid_base_block_size) {
      DD_LOG(warning) << "EDID data size is too small: " << data.size();
      return std::nullopt;
    }
    if (!has_fixed_header(data)) {
      DD_LOG(warning) << "EDID data does not contain fixed header.";
      return std::nullopt;
    }
    if (!has_valid_checksum(data)) {
      DD_LOG(warning) << "EDID checksum verification failed.";
      return std::nullopt;
    }
    auto manufacturer = manufacturer_letters(byte_at(data, 8), byte_at(data, 9));
    if (!manufacturer) {
      DD_LOG(warning) << "EDID manufacturer id is out of range.";
      return std::nullopt;
    }

    // The product field is little-endian, unlike the manufacturer field: bytes 0x0A, 0x00 give
    // 0x000A, padded to "000A".
    const unsigned product = byte_at(data, 10) | (unsigned {byte_at(data, 11)} << 8u);
    std::ostringstream product_code;
    product_code << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << product;

    std::uint32_t serial = 0;
    for (std::size_t index = 0; index < 4; ++index) {
      // Byte 12 is the lowest; widening before the shift keeps the top byte out of the sign bit of
      // an int.
      serial |= std::uint32_t {byte_at(data, 12 + index)} << (8u * index);
    }
    return EdidData {std::move(*manufacturer), product_code.str(), serial};
  }

  // A NaN scale or refresh rate makes an Info unequal even to itself.
  bool operator==(const EnumeratedDevice::Info &left, const EnumeratedDevice::Info &right) {
    return left.resolution == right.resolution &&
           tolerantlyEqual(left.resolution_scale, right.resolution_scale) &&
           tolerantlyEqual(left.refresh_rate, right.refresh_rate) &&
           left.primary == right.primary &&
           left.origin_point == right.origin_point &&
           left.hdr_state == right.hdr_state;
  }
}  // namespace display_device
