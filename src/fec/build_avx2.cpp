/**
 * @file src/fec/build_avx2.cpp
 * @brief The AVX2 build: 32 bytes per step. Compiled with -mavx2; runs only
 *        where the processor reports AVX2 and the system saves the AVX state.
 */
#include <immintrin.h>

#include "src/fec/vector_kernel.h"

namespace {
  struct avx2_ops {
    using vec_t = __m256i;
    static constexpr int width = 32;
    // Six rows of two vectors: twelve sums and the four nibble vectors of
    // the data fill the sixteen registers, and each table broadcast serves
    // 64 bytes.
    static constexpr int row_group = 6;
    static constexpr int vectors_per_step = 2;

    static vec_t load(const std::uint8_t *p) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }

    static void store(std::uint8_t *p, vec_t v) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }

    static vec_t zero() {
      return _mm256_setzero_si256();
    }

    static vec_t bxor(vec_t a, vec_t b) {
      return _mm256_xor_si256(a, b);
    }

    static vec_t accumulate(vec_t sum, vec_t a, vec_t b) {
      return _mm256_xor_si256(sum, _mm256_xor_si256(a, b));
    }

    static vec_t broadcast_row(const std::uint8_t *row) {
      return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(row)));
    }

    // The byte shuffle looks up within each 16-byte lane, which is why the
    // table row is repeated in both lanes.
    static vec_t shuffle(vec_t table, vec_t indices) {
      return _mm256_shuffle_epi8(table, indices);
    }

    static vec_t low_nibbles(vec_t x) {
      return _mm256_and_si256(x, _mm256_set1_epi8(0x0F));
    }

    static vec_t high_nibbles(vec_t x) {
      return _mm256_and_si256(_mm256_srli_epi64(x, 4), _mm256_set1_epi8(0x0F));
    }
  };
}  // namespace

constexpr fec_build_t fec_avx2_build = fec_vector_kernel::make_build<avx2_ops>(fec_build_e::avx2, "avx2");
