/**
 * @file src/fec/build_ssse3.cpp
 * @brief The SSSE3 build: 16 bytes per step. Compiled with -mssse3; runs only
 *        where the processor reports SSSE3.
 */
#include <tmmintrin.h>

#include "src/fec/vector_kernel.h"

namespace {
  struct ssse3_ops {
    using vec_t = __m128i;
    static constexpr int width = 16;
    static constexpr int row_group = 8;
    static constexpr int vectors_per_step = 1;

    // Shard data may start at any address, hence the unaligned load.
    static vec_t load(const std::uint8_t *p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }

    static void store(std::uint8_t *p, vec_t v) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    }

    static vec_t zero() {
      return _mm_setzero_si128();
    }

    static vec_t bxor(vec_t a, vec_t b) {
      return _mm_xor_si128(a, b);
    }

    static vec_t accumulate(vec_t sum, vec_t a, vec_t b) {
      return _mm_xor_si128(sum, _mm_xor_si128(a, b));
    }

    // An aligned load: the table row must start on a 16-byte boundary, or the instruction faults.
    // One lane holds the whole row, so nothing is repeated.
    static vec_t broadcast_row(const std::uint8_t *row) {
      return _mm_load_si128(reinterpret_cast<const __m128i *>(row));
    }

    // An index byte with its top bit set would give 0 instead of a table entry; the nibble
    // functions keep indices within 0..15.
    static vec_t shuffle(vec_t table, vec_t indices) {
      return _mm_shuffle_epi8(table, indices);
    }

    static vec_t low_nibbles(vec_t x) {
      return _mm_and_si128(x, _mm_set1_epi8(0x0F));
    }

    // The shift works on 64-bit units and pulls in bits from the neighbouring byte; the mask
    // removes them, so 0xAB gives 0x0A.
    static vec_t high_nibbles(vec_t x) {
      return _mm_and_si128(_mm_srli_epi64(x, 4), _mm_set1_epi8(0x0F));
    }
  };
}  // namespace

constexpr fec_build_t fec_ssse3_build = fec_vector_kernel::make_build<ssse3_ops>(fec_build_e::ssse3, "ssse3");
