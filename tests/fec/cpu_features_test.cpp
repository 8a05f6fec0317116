/*
 * Pins down how feature bits and the mask of register state saved by the system decide which FEC
 * build runs. The first test feeds hand-made feature sets to fec_best_build, so its results do not
 * depend on the machine. The second reads the real processor, lets fec_select_impl choose, and
 * requires the global functions to be those of the build that the same rule picks.
 */
#include "src/fec/cpu_features.h"

#include <gtest/gtest.h>

namespace {
  constexpr std::uint32_t ssse3 = 1u << 9;
  constexpr std::uint32_t avx2 = 1u << 5;
  constexpr std::uint32_t avx512f = 1u << 16;
  constexpr std::uint32_t avx512bw = 1u << 30;
  constexpr std::uint64_t avx_state = 0x07;  // x87, SSE, AVX
  constexpr std::uint64_t avx512_state = 0xE7;  // plus opmask, ZMM upper halves, ZMM16-31

  TEST(fec_cpu_features, widest_build_that_processor_and_system_support) {
    struct case_t {
      const char *name;
      // In order: the word with the SSSE3 bit, the word with the AVX2 and AVX-512 bits, and the
      // saved-state mask.
      fec_cpu_features_t features;
      fec_build_e expected;
    };
    // 0x67 is 0xE7 without bit 7 and 0xC7 is 0xE7 without bit 5, so one missing state bit must be
    // enough to drop AVX-512 to AVX2.
    const case_t cases[] = {
      {"nothing", {0, 0, 0}, fec_build_e::generic},
      {"SSSE3", {ssse3, 0, 0}, fec_build_e::ssse3},
      {"AVX2 without saved AVX state", {ssse3, avx2, 0x03}, fec_build_e::ssse3},
      {"AVX2 without SSSE3 or saved state", {0, avx2, 0}, fec_build_e::generic},
      {"AVX2", {ssse3, avx2, avx_state}, fec_build_e::avx2},
      {"AVX2 state without the AVX bit", {ssse3, avx2, 0x03 | 0xE0}, fec_build_e::ssse3},
      {"AVX-512", {ssse3, avx2 | avx512f | avx512bw, avx512_state}, fec_build_e::avx512},
      {"AVX-512 without AVX2 bit", {ssse3, avx512f | avx512bw, avx512_state}, fec_build_e::avx512},
      {"AVX512F without BW", {ssse3, avx2 | avx512f, avx512_state}, fec_build_e::avx2},
      {"AVX512BW without F", {ssse3, avx2 | avx512bw, avx512_state}, fec_build_e::avx2},
      {"AVX-512 without ZMM16-31 state", {ssse3, avx2 | avx512f | avx512bw, 0x67}, fec_build_e::avx2},
      {"AVX-512 without opmask state", {ssse3, avx2 | avx512f | avx512bw, 0xC7}, fec_build_e::avx2},
      {"AVX-512 with only AVX state", {ssse3, avx2 | avx512f | avx512bw, avx_state}, fec_build_e::avx2},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.expected, fec_best_build(c.features));
    }
  }

  TEST(fec_cpu_features, selection_follows_this_processor) {
    const auto features = fec_read_cpu_features();
    const auto best = fec_best_build(features);
    // Has to run before the checks below, which read what it selected.
    fec_select_impl();
    EXPECT_EQ(best, fec_selected_build());
    EXPECT_EQ(fec_build(best).encode, fec_encode);
    EXPECT_EQ(fec_build(best).decode, fec_decode);
    EXPECT_EQ(fec_build(best).mul_add_region, fec_mul_add_region);
    EXPECT_TRUE(fec_build_runs_here(best));
    EXPECT_TRUE(fec_build_runs_here(fec_build_e::generic));
  }
}  // namespace
