/**
 * @file src/fec/codec.cpp
 * @brief Codec creation, argument checks and decoding, shared by every build.
 */
#include "src/fec/codec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "src/fec/gf_tables.h"

namespace {
  constexpr std::int32_t max_total_shards = 255;

  // Cauchy matrix over the row points 0..p-1 and the column points p..p+d-1.
  void fill_cauchy_matrix(fec_rs_t &codec) {
    for (std::int32_t row = 0; row < codec.parity_shards; ++row) {
      for (std::int32_t column = 0; column < codec.data_shards; ++column) {
        const auto column_point = codec.parity_shards + column;
        codec.parity_matrix[row * codec.data_shards + column] = gf_inv_table[row ^ column_point];
      }
    }
  }

  void scale_region(std::uint8_t *region, std::uint8_t factor, std::int32_t length) {
    const auto *products = gf_mul_table[factor];
    for (std::int32_t k = 0; k < length; ++k) {
      region[k] = products[region[k]];
    }
  }
}  // namespace

fec_rs_t *fec_create_codec(std::int32_t data_shards, std::int32_t parity_shards) {
  if (data_shards < 1 || parity_shards < 1 || data_shards > max_total_shards - parity_shards) {
    return nullptr;
  }
  const auto matrix_bytes = static_cast<std::size_t>(data_shards) * static_cast<std::size_t>(parity_shards);
  void *block = std::calloc(1, sizeof(fec_rs_t) + 2 * matrix_bytes);
  if (!block) {
    return nullptr;
  }
  auto *matrices = static_cast<std::uint8_t *>(block) + sizeof(fec_rs_t);
  auto *codec = ::new (block) fec_rs_t {
    data_shards,
    parity_shards,
    data_shards + parity_shards,
    matrices,
    matrices + matrix_bytes,
  };
  fill_cauchy_matrix(*codec);
  return codec;
}

void fec_release_codec(fec_rs_t *codec) {
  std::free(codec);
}

bool fec_shards_usable(const fec_rs_t *codec, std::uint8_t *const *shards, std::int32_t shard_count, std::int32_t block_size) {
  if (!codec || !shards || shard_count < codec->total_shards || block_size < 0) {
    return false;
  }
  for (std::int32_t index = 0; index < codec->total_shards; ++index) {
    if (!shards[index]) {
      return false;
    }
  }
  return true;
}

int fec_decode_with(fec_mul_add_region_fn *mul_add_region, fec_rs_t *codec, std::uint8_t *const *shards, const std::uint8_t *marks, std::int32_t shard_count, std::int32_t block_size) {
  if (!marks || !fec_shards_usable(codec, shards, shard_count, block_size)) {
    return -1;
  }
  const auto data_shards = codec->data_shards;
  const auto *matrix = codec->parity_matrix;

  std::int32_t missing[max_total_shards];
  std::int32_t missing_count = 0;
  for (std::int32_t index = 0; index < data_shards; ++index) {
    if (marks[index]) {
      missing[missing_count++] = index;
    }
  }
  if (missing_count == 0) {
    return 0;
  }

  // Each missing data shard takes the next parity shard that is present.
  // Only the codec's own parity shards have a matrix row, so the search stops
  // at total_shards even when the array holds more pointers.
  std::int32_t rows[max_total_shards];
  std::int32_t parity_index = data_shards;
  for (std::int32_t k = 0; k < missing_count; ++k) {
    while (parity_index < codec->total_shards && marks[parity_index]) {
      ++parity_index;
    }
    if (parity_index >= codec->total_shards) {
      return -1;
    }
    std::memcpy(shards[missing[k]], shards[parity_index], static_cast<std::size_t>(block_size));
    rows[k] = parity_index - data_shards;
    ++parity_index;
  }

  // Take away what the present data shards put into each copied parity.
  for (std::int32_t k = 0; k < missing_count; ++k) {
    for (std::int32_t column = 0; column < data_shards; ++column) {
      if (!marks[column]) {
        mul_add_region(shards[missing[k]], shards[column], matrix[rows[k] * data_shards + column], block_size);
      }
    }
  }

  // What is left is S · missing = buffers with S[k][m] = matrix[row k][missing m];
  // Gauss-Jordan elimination without row exchanges turns S into the identity.
  const auto n = missing_count;
  auto *square = codec->scratch_matrix;
  for (std::int32_t k = 0; k < n; ++k) {
    for (std::int32_t m = 0; m < n; ++m) {
      square[k * n + m] = matrix[rows[k] * data_shards + missing[m]];
    }
  }
  for (std::int32_t m = 0; m < n; ++m) {
    auto *pivot_row = square + m * n;
    const auto pivot = pivot_row[m];
    // Never with a Cauchy matrix; a matrix written over it by the caller may
    // have a singular minor, and then the data cannot be restored this way.
    if (pivot == 0) {
      return -1;
    }
    if (pivot != 1) {
      const auto inverse = gf_inv_table[pivot];
      scale_region(pivot_row, inverse, n);
      scale_region(shards[missing[m]], inverse, block_size);
    }
    for (std::int32_t k = 0; k < n; ++k) {
      const auto factor = square[k * n + m];
      if (k == m || factor == 0) {
        continue;
      }
      for (std::int32_t column = 0; column < n; ++column) {
        square[k * n + column] ^= gf_mul_table[factor][pivot_row[column]];
      }
      mul_add_region(shards[missing[k]], shards[missing[m]], factor, block_size);
    }
  }
  return 0;
}
