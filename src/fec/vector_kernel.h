/**
 * @file src/fec/vector_kernel.h
 * @brief Multiply-add and encoding for the vector builds, written once over a
 *        vector type.
 *
 * Private to src/fec/. A build file supplies `Ops`, a struct in its anonymous
 * namespace with:
 *   vec_t, width (bytes per vector), row_group (parity rows kept in registers),
 *   load/store (unaligned), zero, bxor(a, b), accumulate(acc, a, b) = acc ^ a ^ b,
 *   broadcast_row(16 bytes) repeated across the vector, shuffle(table, indices),
 *   low_nibbles(x), high_nibbles(x).
 * Because `Ops` has internal linkage, so has every function instantiated
 * here: code compiled for one instruction set never replaces another build's
 * copy at link time. For the same reason nothing here may call an inline
 * function from another header.
 *
 * A product a·x is lo[a][x & 0x0F] XOR hi[a][x >> 4]: two 16-entry byte
 * lookups done by a byte shuffle. Bytes after the last full vector go through
 * the multiplication table.
 */
#pragma once

#include <cstdint>

#include "src/fec/codec.h"
#include "src/fec/gf_tables.h"

namespace fec_vector_kernel {
  template <class Ops>
  void mul_add_region(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t c, std::int32_t length) {
    if (c == 0 || length <= 0) {
      return;
    }
    const std::int32_t vector_end = length - length % Ops::width;
    if (c == 1) {
      for (std::int32_t k = 0; k < vector_end; k += Ops::width) {
        Ops::store(dst + k, Ops::bxor(Ops::load(dst + k), Ops::load(src + k)));
      }
      for (std::int32_t k = vector_end; k < length; ++k) {
        dst[k] ^= src[k];
      }
      return;
    }
    const auto low_products = Ops::broadcast_row(gf_mul_lo_table[c]);
    const auto high_products = Ops::broadcast_row(gf_mul_hi_table[c]);
    for (std::int32_t k = 0; k < vector_end; k += Ops::width) {
      const auto x = Ops::load(src + k);
      const auto sum = Ops::accumulate(Ops::load(dst + k), Ops::shuffle(low_products, Ops::low_nibbles(x)), Ops::shuffle(high_products, Ops::high_nibbles(x)));
      Ops::store(dst + k, sum);
    }
    const auto *products = gf_mul_table[c];
    for (std::int32_t k = vector_end; k < length; ++k) {
      dst[k] ^= products[src[k]];
    }
  }

  /**
   * Parity rows first_row..first_row+rows-1 in one pass over the data: each
   * vector of each data shard is loaded and split into nibbles once and
   * multiplied into `rows` sums held in registers, which are then stored
   * over the parity shards. The result equals clearing each parity shard and
   * adding matrix[i][j]·data j for every j, byte for byte.
   */
  template <class Ops, int rows>
  void encode_row_group(const fec_rs_t &codec, std::uint8_t *const *shards, std::int32_t first_row, std::int32_t block_size) {
    const auto data_shards = codec.data_shards;
    const std::uint8_t *coefficients[rows];
    std::uint8_t *parity[rows];
    for (int r = 0; r < rows; ++r) {
      coefficients[r] = codec.parity_matrix + (first_row + r) * data_shards;
      parity[r] = shards[data_shards + first_row + r];
    }

    const std::int32_t vector_end = block_size - block_size % Ops::width;
    for (std::int32_t offset = 0; offset < vector_end; offset += Ops::width) {
      typename Ops::vec_t sums[rows];
      for (int r = 0; r < rows; ++r) {
        sums[r] = Ops::zero();
      }
      for (std::int32_t column = 0; column < data_shards; ++column) {
        const auto x = Ops::load(shards[column] + offset);
        const auto low = Ops::low_nibbles(x);
        const auto high = Ops::high_nibbles(x);
        for (int r = 0; r < rows; ++r) {
          const auto c = coefficients[r][column];
          sums[r] = Ops::accumulate(sums[r], Ops::shuffle(Ops::broadcast_row(gf_mul_lo_table[c]), low), Ops::shuffle(Ops::broadcast_row(gf_mul_hi_table[c]), high));
        }
      }
      for (int r = 0; r < rows; ++r) {
        Ops::store(parity[r] + offset, sums[r]);
      }
    }

    for (std::int32_t k = vector_end; k < block_size; ++k) {
      for (int r = 0; r < rows; ++r) {
        std::uint8_t sum = 0;
        for (std::int32_t column = 0; column < data_shards; ++column) {
          sum ^= gf_mul_table[coefficients[r][column]][shards[column][k]];
        }
        parity[r][k] = sum;
      }
    }
  }

  /// A group of `count` rows, 1 <= count <= rows, with the kernel made for that count.
  template <class Ops, int rows = Ops::row_group>
  void encode_rows(int count, const fec_rs_t &codec, std::uint8_t *const *shards, std::int32_t first_row, std::int32_t block_size) {
    if constexpr (rows > 1) {
      if (count < rows) {
        encode_rows<Ops, rows - 1>(count, codec, shards, first_row, block_size);
        return;
      }
    }
    encode_row_group<Ops, rows>(codec, shards, first_row, block_size);
  }

  template <class Ops>
  int encode(fec_rs_t *codec, std::uint8_t *const *shards, std::int32_t shard_count, std::int32_t block_size) {
    if (!fec_shards_usable(codec, shards, shard_count, block_size)) {
      return -1;
    }
    for (std::int32_t first_row = 0; first_row < codec->parity_shards; first_row += Ops::row_group) {
      const auto remaining = codec->parity_shards - first_row;
      encode_rows<Ops>(remaining < Ops::row_group ? remaining : Ops::row_group, *codec, shards, first_row, block_size);
    }
    return 0;
  }

  template <class Ops>
  int decode(fec_rs_t *codec, std::uint8_t *const *shards, const std::uint8_t *marks, std::int32_t shard_count, std::int32_t block_size) {
    return fec_decode_with(&mul_add_region<Ops>, codec, shards, marks, shard_count, block_size);
  }

  template <class Ops>
  constexpr fec_build_t make_build(fec_build_e build, const char *name) {
    return {build, name, &encode<Ops>, &decode<Ops>, &mul_add_region<Ops>};
  }
}  // namespace fec_vector_kernel
