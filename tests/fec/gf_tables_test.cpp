/*
 * Checks the GF(2^8) lookup tables, mostly by field laws rather than by stored answers. The full
 * product table is tested on its own first, by its generator and its algebra. The inverse table
 * and the two nibble tables are then judged by products read from it, so a wrong product can show
 * up in the later tests too.
 */
#include "src/fec/gf_tables.h"

#include <gtest/gtest.h>

namespace {
  TEST(gf_tables, polynomial_and_generator) {
    // x · x^7 = x^8 = x^4 + x^3 + x^2 + 1 under 0x11D.
    EXPECT_EQ(0x1D, gf_mul_table[2][0x80]);

    // 2 generates the multiplicative group: its powers run through all 255
    // non-zero elements before returning to 1.
    bool seen[256] = {};
    unsigned power = 1;
    // The steps go 1, 2, 4 and so on to 0x80, then 0x1D, where the reduction first acts.
    for (int exponent = 0; exponent < 255; ++exponent) {
      ASSERT_FALSE(seen[power]) << "2^" << exponent << " repeats";
      seen[power] = true;
      power = gf_mul_table[2][power];
    }
    EXPECT_EQ(1u, power);
    EXPECT_FALSE(seen[0]);
  }

  TEST(gf_tables, multiplication_is_a_field_product) {
    for (unsigned a = 0; a < 256; ++a) {
      EXPECT_EQ(0, gf_mul_table[a][0]);
      EXPECT_EQ(a, gf_mul_table[a][1]);
      for (unsigned b = 0; b < 256; ++b) {
        ASSERT_EQ(gf_mul_table[a][b], gf_mul_table[b][a]) << a << "·" << b;
        // Distributes over XOR: a·(b + 0x35) = a·b + a·0x35.
        ASSERT_EQ(gf_mul_table[a][b ^ 0x35], gf_mul_table[a][b] ^ gf_mul_table[a][0x35]) << a << "·" << b;
        // Associative with 3: (a·b)·3 = a·(b·3).
        ASSERT_EQ(gf_mul_table[gf_mul_table[a][b]][3], gf_mul_table[a][gf_mul_table[b][3]]) << a << "·" << b;
      }
    }
  }

  TEST(gf_tables, inverses) {
    const std::uint8_t first_entries[16] = {0, 1, 142, 244, 71, 167, 122, 186, 173, 157, 221, 152, 61, 170, 93, 150};
    for (int a = 0; a < 16; ++a) {
      EXPECT_EQ(first_entries[a], gf_inv_table[a]) << "inverse of " << a;
    }
    // Zero has no inverse and is skipped; its entry is pinned to 0 by the list above.
    for (unsigned a = 1; a < 256; ++a) {
      EXPECT_EQ(1, gf_mul_table[a][gf_inv_table[a]]) << "inverse of " << a;
    }
  }

  TEST(gf_tables, nibble_tables_rebuild_every_product) {
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned n = 0; n < 16; ++n) {
        ASSERT_EQ(gf_mul_table[a][n], gf_mul_lo_table[a][n]);
        ASSERT_EQ(gf_mul_table[a][n << 4], gf_mul_hi_table[a][n]);
      }
      for (unsigned x = 0; x < 256; ++x) {
        // For x = 0xB7 the indexes are 7 and 0xB: a·0xB7 = a·0x07 ^ a·0xB0.
        ASSERT_EQ(gf_mul_table[a][x], gf_mul_lo_table[a][x & 0x0F] ^ gf_mul_hi_table[a][x >> 4]) << a << "·" << x;
      }
    }
  }
}  // namespace
