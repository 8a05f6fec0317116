/**
 * @file tests/core/byte_order_test.cpp
 * @brief Big- and little-endian loads and stores of 16, 32 and 64 bits.
 */
#include "src/core/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
  using bytes_t = std::array<std::uint8_t, 8>;

  // Each row reads the same eight bytes at every width and in both orders.
  // The rows cover all bits clear, all set, a distinct value per byte (so a
  // swapped or lost byte shows) and the top bit alone at either end (so a
  // sign extension or a shift that is too short shows).
  struct case_t {
    bytes_t bytes;
    std::uint16_t be16;
    std::uint32_t be32;
    std::uint64_t be64;
    std::uint16_t le16;
    std::uint32_t le32;
    std::uint64_t le64;
  };

  constexpr std::array<case_t, 5> cases {{
    {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0x0123, 0x01234567, 0x0123456789ABCDEF, 0x2301, 0x67452301, 0xEFCDAB8967452301},
    {{0x80, 0, 0, 0, 0, 0, 0, 0}, 0x8000, 0x80000000, 0x8000000000000000, 0x0080, 0x00000080, 0x0000000000000080},
    {{0, 0, 0, 0, 0, 0, 0, 0x80}, 0x0000, 0x00000000, 0x0000000000000080, 0x0000, 0x00000000, 0x8000000000000000},
  }};

  /** What `store` leaves in a buffer of all ones, so that a byte written beyond the width shows. */
  template <class Store>
  bytes_t stored(Store store) {
    bytes_t bytes;
    bytes.fill(0xFF);
    store(bytes.data());
    return bytes;
  }

  /** The first `count` bytes of `expected`, then ones, as a store of `count` bytes leaves them. */
  bytes_t prefix(const bytes_t &expected, std::size_t count) {
    bytes_t bytes;
    bytes.fill(0xFF);
    std::memcpy(bytes.data(), expected.data(), count);
    return bytes;
  }

  TEST(byte_order, loads_read_the_bytes_in_the_named_order) {
    for (const auto &row : cases) {
      SCOPED_TRACE(testing::PrintToString(row.bytes));
      EXPECT_EQ(byte_order::load_be16(row.bytes.data()), row.be16);
      EXPECT_EQ(byte_order::load_be32(row.bytes.data()), row.be32);
      EXPECT_EQ(byte_order::load_be64(row.bytes.data()), row.be64);
      EXPECT_EQ(byte_order::load_le16(row.bytes.data()), row.le16);
      EXPECT_EQ(byte_order::load_le32(row.bytes.data()), row.le32);
      EXPECT_EQ(byte_order::load_le64(row.bytes.data()), row.le64);
    }
  }

  TEST(byte_order, stores_write_exactly_their_width_in_the_named_order) {
    for (const auto &row : cases) {
      SCOPED_TRACE(testing::PrintToString(row.bytes));
      EXPECT_EQ(stored([&](std::uint8_t *at) { byte_order::store_be16(at, row.be16); }), prefix(row.bytes, 2));
      EXPECT_EQ(stored([&](std::uint8_t *at) { byte_order::store_be32(at, row.be32); }), prefix(row.bytes, 4));
      EXPECT_EQ(stored([&](std::uint8_t *at) { byte_order::store_be64(at, row.be64); }), prefix(row.bytes, 8));
      EXPECT_EQ(stored([&](std::uint8_t *at) { byte_order::store_le16(at, row.le16); }), prefix(row.bytes, 2));
      EXPECT_EQ(stored([&](std::uint8_t *at) { byte_order::store_le32(at, row.le32); }), prefix(row.bytes, 4));
      EXPECT_EQ(stored([&](std::uint8_t *at) { byte_order::store_le64(at, row.le64); }), prefix(row.bytes, 8));
    }
  }

  TEST(byte_order, a_big_endian_field_holds_the_bytes_in_network_order) {
    for (const auto &row : cases) {
      SCOPED_TRACE(testing::PrintToString(row.bytes));
      const auto field16 = byte_order::to_be16(row.be16);
      const auto field32 = byte_order::to_be32(row.be32);
      EXPECT_EQ(0, std::memcmp(&field16, row.bytes.data(), sizeof(field16)));
      EXPECT_EQ(0, std::memcmp(&field32, row.bytes.data(), sizeof(field32)));
    }
  }

  TEST(byte_order, works_on_every_byte_type_at_any_alignment) {
    const char text[] = "\x7F\x01\x02\x03\x04";
    EXPECT_EQ(byte_order::load_be32(text + 1), 0x01020304u);
    const std::array<std::byte, 3> unaligned {std::byte {0x00}, std::byte {0xBE}, std::byte {0xEF}};
    EXPECT_EQ(byte_order::load_be16(unaligned.data() + 1), 0xBEEFu);
    std::array<char, 5> written {};
    byte_order::store_le32(written.data() + 1, 0xFEDCBA98u);
    EXPECT_EQ(byte_order::load_le32(written.data() + 1), 0xFEDCBA98u);
    EXPECT_EQ(static_cast<std::uint8_t>(written[1]), 0x98);
  }

  // The helpers serve in constant expressions, as wire-layout constants need.
  static_assert(byte_order::load_be32(cases[2].bytes.data()) == 0x01234567);
  static_assert(byte_order::load_le64(cases[2].bytes.data()) == 0xEFCDAB8967452301);
}  // namespace
