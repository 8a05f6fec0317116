/**
 * @file src/fec/fec.cpp
 * @brief The process-wide entry points and the choice of build.
 */
#include "src/fec/fec.h"

#include "src/fec/codec.h"
#include "src/fec/cpu_features.h"

// constinit guarantees these pointers are set before any dynamic initializer runs, so even early
// callers find the generic build.
constinit fec_create_fn *fec_create = &fec_create_codec;
constinit fec_release_fn *fec_release = &fec_release_codec;
constinit fec_encode_fn *fec_encode = &fec_encode_generic;
constinit fec_decode_fn *fec_decode = &fec_decode_generic;
constinit fec_mul_add_region_fn *fec_mul_add_region = &fec_mul_add_region_generic;

namespace {
  // A plain variable without synchronisation; it relies on fec_select_impl running before other
  // threads read it.
  fec_build_e selected_build = fec_build_e::generic;
}  // namespace

const fec_build_t &fec_build(fec_build_e build) {
  switch (build) {
    case fec_build_e::ssse3:
      return fec_ssse3_build;
    case fec_build_e::avx2:
      return fec_avx2_build;
    case fec_build_e::avx512:
      return fec_avx512_build;
    case fec_build_e::generic:
      break;
  }
  // Values outside the enumerators also end here, so the returned reference is always valid.
  return fec_generic_build;
}

bool fec_build_runs_here(fec_build_e build) {
  return fec_build_fits(build, fec_read_cpu_features());
}

fec_build_e fec_selected_build() {
  return selected_build;
}

void fec_select_impl() {
  selected_build = fec_best_build(fec_read_cpu_features());
  const auto &build = fec_build(selected_build);
  // Create and release are the same for every build, so a codec made before the selection can
  // still be released afterwards.
  fec_create = &fec_create_codec;
  fec_release = &fec_release_codec;
  fec_encode = build.encode;
  fec_decode = build.decode;
  fec_mul_add_region = build.mul_add_region;
}
