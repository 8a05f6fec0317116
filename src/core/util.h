/**
 * @file src/core/util.h
 * @brief Hexadecimal text and random identifiers as the GameStream protocol
 *        writes them.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {
  /** A 32-bit value as "0x" and eight upper-case hex digits. */
  std::string hex(std::uint32_t value);

  /**
   * @brief Bytes as upper-case hex text, two digits per byte, high nibble first.
   * @param in_order Write the bytes first to last; when false, last to first.
   */
  std::string bytes_to_hex(const std::uint8_t *begin, const std::uint8_t *end, bool in_order = true);

  /** Convenience for byte strings held in text objects. */
  std::string bytes_to_hex(std::string_view bytes, bool in_order = true);

  /**
   * @brief Hex text back to bytes; never fails.
   *
   * Only ASCII digits and letters count; everything else is skipped. Letters
   * past 'f' keep their alphabet value (g = 16 ... z = 35), so such text reads
   * as some byte rather than failing. With an odd count of digits the first
   * one is left out.
   *
   * @param in_order Keep the bytes in text order; when false, reverse them.
   */
  std::string hex_to_bytes(std::string_view text, bool in_order = true);

  /** A random 16-byte identifier, printed as 36 upper-case characters. */
  struct uuid_t {
    std::array<std::uint8_t, 16> bytes {};

    static uuid_t generate();

    /** Groups of 8-4-4-4-12 digits joined by '-', bytes in memory order. */
    std::string string() const;
  };
}  // namespace util
