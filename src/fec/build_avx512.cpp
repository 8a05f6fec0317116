/**
 * @file src/fec/build_avx512.cpp
 * @brief The AVX-512 build: 64 bytes per step. Compiled with -mavx512f
 *        -mavx512bw; runs only where the processor reports both and the system
 *        saves the AVX-512 state.
 */
#include <immintrin.h>

#include "src/fec/vector_kernel.h"

namespace {
  struct avx512_ops {
    using vec_t = __m512i;
    static constexpr int width = 64;
    // Eight rows of two vectors: sixteen sums, the four nibble vectors of
    // the data and the two tables fit the thirty-two registers without
    // spilling, and each table broadcast serves 128 bytes.
    static constexpr int row_group = 8;
    static constexpr int vectors_per_step = 2;

    static vec_t load(const std::uint8_t *p) {
      return _mm512_loadu_si512(p);
    }

    static void store(std::uint8_t *p, vec_t v) {
      _mm512_storeu_si512(p, v);
    }

    static vec_t zero() {
      return _mm512_setzero_si512();
    }

    static vec_t bxor(vec_t a, vec_t b) {
      return _mm512_xor_si512(a, b);
    }

    // 0x96 is the truth table of a XOR b XOR c: three inputs in one instruction.
    static vec_t accumulate(vec_t sum, vec_t a, vec_t b) {
      return _mm512_ternarylogic_epi64(sum, a, b, 0x96);
    }

    // Here and in high_nibbles the zero-masked form with a full mask is the
    // same instruction; the plain intrinsics trip a false uninitialised-value
    // warning inside the compiler's own header.
    static vec_t broadcast_row(const std::uint8_t *row) {
      return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i *>(row)));
    }

    // The byte shuffle looks up within each 16-byte lane, which is why the
    // table row is repeated in all four lanes.
    static vec_t shuffle(vec_t table, vec_t indices) {
      return _mm512_shuffle_epi8(table, indices);
    }

    static vec_t low_nibbles(vec_t x) {
      return _mm512_and_si512(x, _mm512_set1_epi8(0x0F));
    }

    static vec_t high_nibbles(vec_t x) {
      return _mm512_and_si512(_mm512_maskz_srli_epi64(0xFF, x, 4), _mm512_set1_epi8(0x0F));
    }
  };
}  // namespace

constexpr fec_build_t fec_avx512_build = fec_vector_kernel::make_build<avx512_ops>(fec_build_e::avx512, "avx512");
