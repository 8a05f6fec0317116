/**
 * @file src/fec/gf_tables.h
 * @brief Constant tables of GF(2^8) under the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
 *
 * Addition in the field is XOR; these tables give products and inverses. The
 * compiler computes them from the polynomial; they never change, so any
 * thread may read them.
 */
#pragma once

#include <cstdint>

struct alignas(64) gf_tables_t {
  std::uint8_t mul[256][256];
  std::uint8_t inv[256];
  std::uint8_t mul_lo[256][16];
  std::uint8_t mul_hi[256][16];
};

extern const gf_tables_t gf_tables;

/// gf_mul_table[a][b] = a·b.
inline constexpr const auto &gf_mul_table = gf_tables.mul;

/// gf_inv_table[a] = the inverse of a; entry 0 is 0.
inline constexpr const auto &gf_inv_table = gf_tables.inv;

/// Nibble tables of the vector builds: gf_mul_lo_table[a][n] = a·n and
/// gf_mul_hi_table[a][n] = a·(n·16), so a·x = lo[a][x & 0x0F] XOR hi[a][x >> 4].
inline constexpr const auto &gf_mul_lo_table = gf_tables.mul_lo;
inline constexpr const auto &gf_mul_hi_table = gf_tables.mul_hi;
