/**
 * @file src/fec/build_generic.cpp
 * @brief The build for any processor: one byte at a time through the multiplication table.
 */
#include <cstring>

#include "src/fec/codec.h"
#include "src/fec/gf_tables.h"

// Adds `c` times the source to the destination. Addition in this field is XOR, so a factor of 0
// changes nothing and a factor of 1 needs no lookup.
void fec_mul_add_region_generic(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t c, std::int32_t length) {
  if (c == 0) {
    return;
  }
  if (c == 1) {
    for (std::int32_t k = 0; k < length; ++k) {
      dst[k] ^= src[k];
    }
    return;
  }
  // One table row holds the products of `c` with every byte value, so each multiplication is a
  // single lookup.
  const auto *products = gf_mul_table[c];
  for (std::int32_t k = 0; k < length; ++k) {
    dst[k] ^= products[src[k]];
  }
}

int fec_encode_generic(fec_rs_t *codec, std::uint8_t *const *shards, std::int32_t shard_count, std::int32_t block_size) {
  if (!fec_shards_usable(codec, shards, shard_count, block_size)) {
    return -1;
  }
  const auto data_shards = codec->data_shards;
  for (std::int32_t row = 0; row < codec->parity_shards; ++row) {
    auto *parity = shards[data_shards + row];
    // Every product is XORed in, so old contents would corrupt the parity.
    std::memset(parity, 0, static_cast<std::size_t>(block_size));
    for (std::int32_t column = 0; column < data_shards; ++column) {
      // The matrix is stored row by row: with 4 data shards, row 1 and column 2 read entry 6.
      fec_mul_add_region_generic(parity, shards[column], codec->parity_matrix[row * data_shards + column], block_size);
    }
  }
  return 0;
}

int fec_decode_generic(fec_rs_t *codec, std::uint8_t *const *shards, const std::uint8_t *marks, std::int32_t shard_count, std::int32_t block_size) {
  return fec_decode_with(&fec_mul_add_region_generic, codec, shards, marks, shard_count, block_size);
}

constexpr fec_build_t fec_generic_build {fec_build_e::generic, "generic", &fec_encode_generic, &fec_decode_generic, &fec_mul_add_region_generic};
