/**
 * @file src/core/byte_order.h
 * @brief Reading and writing 16-, 32- and 64-bit unsigned numbers as
 *        big- or little-endian bytes, whatever the host's own order.
 *
 * The byte pointers may be unaligned and of any one-byte type (`char`,
 * `unsigned char`, `std::uint8_t`, `std::byte`); the caller checks that
 * enough bytes are there.
 */
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace byte_order {
  template <class Byte>
  concept byte_type = sizeof(Byte) == 1;

  namespace detail {
    template <class Unsigned, byte_type Byte>
    constexpr Unsigned load_big(const Byte *bytes) {
      Unsigned value = 0;
      for (std::size_t index = 0; index < sizeof(Unsigned); ++index) {
        value = static_cast<Unsigned>((value << 8) | static_cast<std::uint8_t>(bytes[index]));
      }
      return value;
    }

    template <class Unsigned, byte_type Byte>
    constexpr Unsigned load_little(const Byte *bytes) {
      Unsigned value = 0;
      for (std::size_t index = sizeof(Unsigned); index-- > 0;) {
        value = static_cast<Unsigned>((value << 8) | static_cast<std::uint8_t>(bytes[index]));
      }
      return value;
    }

    template <class Unsigned, byte_type Byte>
    constexpr void store_big(Byte *bytes, Unsigned value) {
      for (std::size_t index = 0; index < sizeof(Unsigned); ++index) {
        bytes[index] = static_cast<Byte>(static_cast<std::uint8_t>(value >> (8 * (sizeof(Unsigned) - 1 - index))));
      }
    }

    template <class Unsigned, byte_type Byte>
    constexpr void store_little(Byte *bytes, Unsigned value) {
      for (std::size_t index = 0; index < sizeof(Unsigned); ++index) {
        bytes[index] = static_cast<Byte>(static_cast<std::uint8_t>(value >> (8 * index)));
      }
    }

    template <class Unsigned>
    constexpr Unsigned to_big(Unsigned value) {
      std::array<std::uint8_t, sizeof(Unsigned)> bytes {};
      store_big(bytes.data(), value);
      return std::bit_cast<Unsigned>(bytes);
    }
  }  // namespace detail

  template <byte_type Byte>
  constexpr std::uint16_t load_be16(const Byte *bytes) {
    return detail::load_big<std::uint16_t>(bytes);
  }

  template <byte_type Byte>
  constexpr std::uint32_t load_be32(const Byte *bytes) {
    return detail::load_big<std::uint32_t>(bytes);
  }

  template <byte_type Byte>
  constexpr std::uint64_t load_be64(const Byte *bytes) {
    return detail::load_big<std::uint64_t>(bytes);
  }

  template <byte_type Byte>
  constexpr std::uint16_t load_le16(const Byte *bytes) {
    return detail::load_little<std::uint16_t>(bytes);
  }

  template <byte_type Byte>
  constexpr std::uint32_t load_le32(const Byte *bytes) {
    return detail::load_little<std::uint32_t>(bytes);
  }

  template <byte_type Byte>
  constexpr std::uint64_t load_le64(const Byte *bytes) {
    return detail::load_little<std::uint64_t>(bytes);
  }

  template <byte_type Byte>
  constexpr void store_be16(Byte *bytes, std::uint16_t value) {
    detail::store_big(bytes, value);
  }

  template <byte_type Byte>
  constexpr void store_be32(Byte *bytes, std::uint32_t value) {
    detail::store_big(bytes, value);
  }

  template <byte_type Byte>
  constexpr void store_be64(Byte *bytes, std::uint64_t value) {
    detail::store_big(bytes, value);
  }

  template <byte_type Byte>
  constexpr void store_le16(Byte *bytes, std::uint16_t value) {
    detail::store_little(bytes, value);
  }

  template <byte_type Byte>
  constexpr void store_le32(Byte *bytes, std::uint32_t value) {
    detail::store_little(bytes, value);
  }

  template <byte_type Byte>
  constexpr void store_le64(Byte *bytes, std::uint64_t value) {
    detail::store_little(bytes, value);
  }

  /**
   * @brief The number whose bytes in memory are `value` in big-endian order,
   *        for a field of a wire struct that is sent as it lies in memory.
   */
  constexpr std::uint16_t to_be16(std::uint16_t value) {
    return detail::to_big(value);
  }

  /** As `to_be16`, for 32 bits. */
  constexpr std::uint32_t to_be32(std::uint32_t value) {
    return detail::to_big(value);
  }
}  // namespace byte_order
