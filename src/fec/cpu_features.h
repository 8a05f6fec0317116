/**
 * @file src/fec/cpu_features.h
 * @brief The processor features that decide which codec build runs.
 */
#pragma once

#include <cstdint>

#include "src/fec/fec.h"

/// The CPUID and XGETBV words the build choice reads.
struct fec_cpu_features_t {
  std::uint32_t leaf1_ecx = 0;  ///< CPUID leaf 1 ECX: bit 9 SSSE3, bit 27 OSXSAVE
  std::uint32_t leaf7_ebx = 0;  ///< CPUID leaf 7 sub-leaf 0 EBX: bit 5 AVX2, 16 AVX512F, 30 AVX512BW
  std::uint64_t xcr0 = 0;  ///< XCR0, the register states the operating system saves; 0 when unreadable
};

/// Reads the features of the processor this code runs on.
fec_cpu_features_t fec_read_cpu_features();

/// True when a processor with these features runs the build.
bool fec_build_fits(fec_build_e build, const fec_cpu_features_t &features);

/// The widest build that fits: AVX-512, then AVX2, then SSSE3, else generic.
fec_build_e fec_best_build(const fec_cpu_features_t &features);
