/**
 * @file src/fec/codec.h
 * @brief What every build of the codec shares, and the builds themselves.
 *
 * Private to src/fec/. Everything here is compiled for the baseline
 * processor; each build file alone is compiled for its instruction set.
 */
#pragma once

#include <cstdint>

#include "src/fec/fec.h"

/// The create entry point of every build.
fec_rs_t *fec_create_codec(std::int32_t data_shards, std::int32_t parity_shards);

/// The release entry point of every build.
void fec_release_codec(fec_rs_t *codec);

/**
 * True when encoding or decoding may touch the shards: codec and array
 * present, at least total_shards pointers, none of them null, block_size not
 * negative.
 */
bool fec_shards_usable(const fec_rs_t *codec, std::uint8_t *const *shards, std::int32_t shard_count, std::int32_t block_size);

/// Decoding, with the multiply-add step of the calling build.
int fec_decode_with(fec_mul_add_region_fn *mul_add_region, fec_rs_t *codec, std::uint8_t *const *shards, const std::uint8_t *marks, std::int32_t shard_count, std::int32_t block_size);

/// The generic build's functions, which the entry points hold from the start.
fec_encode_fn fec_encode_generic;
fec_decode_fn fec_decode_generic;
fec_mul_add_region_fn fec_mul_add_region_generic;

extern const fec_build_t fec_generic_build;
extern const fec_build_t fec_ssse3_build;
extern const fec_build_t fec_avx2_build;
extern const fec_build_t fec_avx512_build;
