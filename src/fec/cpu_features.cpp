/**
 * @file src/fec/cpu_features.cpp
 * @brief CPUID and XGETBV reading and the build rule.
 */
#include "src/fec/cpu_features.h"

#include <cpuid.h>

namespace {
  constexpr std::uint32_t leaf1_ssse3 = 1u << 9;
  constexpr std::uint32_t leaf1_osxsave = 1u << 27;
  constexpr std::uint32_t leaf7_avx2 = 1u << 5;
  constexpr std::uint32_t leaf7_avx512f = 1u << 16;
  constexpr std::uint32_t leaf7_avx512bw = 1u << 30;

  // XCR0 bits: 1 SSE, 2 AVX, 5 opmask, 6 upper halves of ZMM0-15, 7 ZMM16-31.
  constexpr std::uint64_t xcr0_avx_state = (1u << 1) | (1u << 2);
  // Works out to 0xE6. An XCR0 of 0x07 therefore passes the AVX2 test but fails this one.
  constexpr std::uint64_t xcr0_avx512_state = xcr0_avx_state | (1u << 5) | (1u << 6) | (1u << 7);

  bool has_all(std::uint64_t word, std::uint64_t bits) {
    return (word & bits) == bits;
  }

  // ECX = 0 selects XCR0, and the instruction returns it split over EDX:EAX. It must run only
  // after the OSXSAVE test in fec_read_cpu_features.
  std::uint64_t read_xcr0() {
    std::uint32_t low;
    std::uint32_t high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t {high} << 32) | low;
  }
}  // namespace

fec_cpu_features_t fec_read_cpu_features() {
  fec_cpu_features_t features;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    // All words are still zero here, so only the generic build fits.
    return features;
  }
  features.leaf1_ecx = ecx;
  // Fails when the processor has no leaf 7; leaf7_ebx then stays 0, which rules out AVX2 and
  // AVX-512.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    features.leaf7_ebx = ebx;
  }
  // XGETBV faults unless the operating system has enabled it (OSXSAVE).
  if (has_all(features.leaf1_ecx, leaf1_osxsave)) {
    features.xcr0 = read_xcr0();
  }
  return features;
}

bool fec_build_fits(fec_build_e build, const fec_cpu_features_t &features) {
  switch (build) {
    case fec_build_e::avx512:
      // The processor bits alone are not enough: without the register state enabled in XCR0, these
      // instructions fault.
      return has_all(features.leaf7_ebx, leaf7_avx512f | leaf7_avx512bw) && has_all(features.xcr0, xcr0_avx512_state);
    case fec_build_e::avx2:
      return has_all(features.leaf7_ebx, leaf7_avx2) && has_all(features.xcr0, xcr0_avx_state);
    case fec_build_e::ssse3:
      // No XCR0 test, since SSSE3 instructions use XMM registers and do not depend on XCR0.
      return has_all(features.leaf1_ecx, leaf1_ssse3);
    case fec_build_e::generic:
      return true;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

fec_build_e fec_best_build(const fec_cpu_features_t &features) {
  constexpr fec_build_e widest_first[] = {fec_build_e::avx512, fec_build_e::avx2, fec_build_e::ssse3};
  for (auto build : widest_first) {
    if (fec_build_fits(build, features)) {
      return build;
    }
  }
  return fec_build_e::generic;
}
