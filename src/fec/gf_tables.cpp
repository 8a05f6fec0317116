/**
 * @file src/fec/gf_tables.cpp
 * @brief The field tables, computed from the polynomial by the compiler.
 */
#include "src/fec/gf_tables.h"

namespace {
  constexpr unsigned field_polynomial = 0x11D;

  // Carry-less multiplication reduced by the field polynomial.
  consteval std::uint8_t multiply(unsigned a, unsigned b) {
    unsigned product = 0;
    while (b != 0) {
      if (b & 1) {
        product ^= a;
      }
      b >>= 1;
      a <<= 1;
      if (a & 0x100) {
        a ^= field_polynomial;
      }
    }
    return static_cast<std::uint8_t>(product);
  }

  // Products through powers of the generator 2: a·b = 2^(log a + log b).
  // One multiplication per field element instead of one per pair keeps the
  // compile-time evaluation within every compiler's step limit.
  consteval gf_tables_t make_gf_tables() {
    std::uint8_t power[2 * 255] {};
    unsigned log[256] {};
    unsigned element = 1;
    for (unsigned exponent = 0; exponent < 255; ++exponent) {
      power[exponent] = power[exponent + 255] = static_cast<std::uint8_t>(element);
      log[element] = exponent;
      element = multiply(element, 2);
    }

    gf_tables_t tables {};
    for (unsigned a = 1; a < 256; ++a) {
      for (unsigned b = 1; b < 256; ++b) {
        tables.mul[a][b] = power[log[a] + log[b]];
      }
      tables.inv[a] = power[255 - log[a]];
    }
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned n = 0; n < 16; ++n) {
        tables.mul_lo[a][n] = tables.mul[a][n];
        tables.mul_hi[a][n] = tables.mul[a][n << 4];
      }
    }
    return tables;
  }

  static_assert(multiply(2, 0x80) == 0x1D, "x^8 reduces to x^4 + x^3 + x^2 + 1");
}  // namespace

constexpr gf_tables_t gf_tables = make_gf_tables();
