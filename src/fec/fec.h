/**
 * @file src/fec/fec.h
 * @brief Systematic Reed-Solomon erasure code over GF(2^8) protecting video and audio packets.
 *
 * d data shards of one size give p parity shards of that size; any d of the
 * d + p shards restore the data. Field, matrix, shard order and contents are
 * wire format: clients decode exactly these bytes.
 *
 * Four builds compute the same bytes: a generic one working through the
 * multiplication table and SSSE3, AVX2 and AVX-512 ones. `fec_select_impl`
 * points the process-wide entry points at the widest build the processor
 * runs; callers always go through the entry points.
 */
#pragma once

#include <cstdint>

/**
 * A codec for one shape of block. The record and both matrices are one
 * allocation owned by the creator and freed by `fec_release`. Used by one
 * thread at a time.
 */
struct fec_rs_t {
  std::int32_t data_shards;  ///< d, 1..254
  std::int32_t parity_shards;  ///< p, 1..254
  std::int32_t total_shards;  ///< d + p, at most 255
  /// p × d bytes, row-major: row i gives parity shard i, column j weighs data
  /// shard j. Filled with the Cauchy matrix; a creator may overwrite it before
  /// encoding to protect its blocks with a matrix of its own.
  std::uint8_t *parity_matrix;
  std::uint8_t *scratch_matrix;  ///< p × d bytes, working space of decoding only
};

/**
 * New codec for d data and p parity shards, its parity matrix the Cauchy
 * matrix [i][j] = 1 / (i XOR (p + j)).
 * @return The codec, or null when d < 1, p < 1, d + p > 255 or memory is short.
 */
using fec_create_fn = fec_rs_t *(std::int32_t data_shards, std::int32_t parity_shards);

/// Frees a codec; null is accepted and does nothing.
using fec_release_fn = void(fec_rs_t *codec);

/**
 * Writes the p parity shards from the d data shards.
 * @param shards Pointers to block_size-byte shards: data shards 0..d-1, then parity shards d..d+p-1.
 * @param shard_count Number of pointers in `shards`.
 * @return 0, or -1 without touching any shard when the codec or the array is
 *         null, shard_count < total_shards, a shard pointer is null or
 *         block_size is negative. Allocates nothing.
 */
using fec_encode_fn = int(fec_rs_t *codec, std::uint8_t *const *shards, std::int32_t shard_count, std::int32_t block_size);

/**
 * Restores the missing data shards from the parity shards that are present.
 * Missing parity shards are not rebuilt.
 * @param marks One byte per shard, non-zero for a shard that is missing; every
 *        shard still needs a block_size-byte buffer.
 * @return 0, or -1 for bad arguments (as for encoding) or when too few parity
 *         shards are present; the buffers of missing shards may then hold
 *         copied parity.
 */
using fec_decode_fn = int(fec_rs_t *codec, std::uint8_t *const *shards, const std::uint8_t *marks, std::int32_t shard_count, std::int32_t block_size);

/// dst[k] ^= c·src[k] for k = 0..length-1; the inner step of encoding and decoding.
using fec_mul_add_region_fn = void(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t c, std::int32_t length);

/**
 * Process-wide entry points of the chosen build. They hold the generic build
 * until `fec_select_impl` runs, which happens at start-up before any thread
 * that reads them exists; afterwards they never change.
 */
extern fec_create_fn *fec_create;
extern fec_release_fn *fec_release;
extern fec_encode_fn *fec_encode;
extern fec_decode_fn *fec_decode;
extern fec_mul_add_region_fn *fec_mul_add_region;

/**
 * Chooses the widest build the processor and the operating system run
 * (AVX-512, AVX2, SSSE3, else generic) and sets the entry points. Call once
 * from start-up before any stream thread exists. Cannot fail.
 */
void fec_select_impl();

enum class fec_build_e {
  generic,
  ssse3,
  avx2,
  avx512,
};

/// The functions of one build, for the selection and for comparing builds.
struct fec_build_t {
  fec_build_e build;
  const char *name;  ///< "generic", "ssse3", "avx2", "avx512"
  fec_encode_fn *encode;
  fec_decode_fn *decode;
  fec_mul_add_region_fn *mul_add_region;
};

/// The given build; calling a vector build on a processor without it faults.
const fec_build_t &fec_build(fec_build_e build);

/// True when this processor and operating system run the build.
bool fec_build_runs_here(fec_build_e build);

/// The build the entry points use now.
fec_build_e fec_selected_build();
