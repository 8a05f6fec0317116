/**
 * @file src/fec/vector_kernel.h
 * @brief Multiply-add and encoding for the vector builds, written once over a
 *        vector type.
 *
 * Private to src/fec/. A build file supplies `Ops`, a struct in its anonymous
 * namespace with:
 *   vec_t, width (bytes per vector), row_group (parity rows kept in registers),
 *   vectors_per_step (consecutive vectors of each row kept in registers),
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

  /// Most data shards a codec can have: 255 shards, at least one of them parity.
  constexpr std::int32_t max_data_shards = 254;

  /**
   * `vectors` consecutive vectors of parity rows from `offset`: each data
   * shard's vectors are loaded and split into nibbles once and multiplied into
   * `rows` × `vectors` sums held in registers, a dot product over all data
   * shards; the sums are then stored over the parity shards. `table_offsets`
   * holds, at [j * rows + r], where the nibble table rows of row r's
   * coefficient for data shard j start (16 · coefficient), so the inner loop
   * walks it in order, adds it straight to the table addresses and uses each
   * table for all `vectors`.
   */
  template <class Ops, int rows, int vectors>
  [[gnu::always_inline]] inline void encode_vectors(const std::uint16_t *table_offsets, std::uint8_t *const *data, std::int32_t data_shards, std::uint8_t *const *parity, std::int32_t offset) {
    typename Ops::vec_t sums[vectors][rows];
    for (int v = 0; v < vectors; ++v) {
      for (int r = 0; r < rows; ++r) {
        sums[v][r] = Ops::zero();
      }
    }
    for (std::int32_t column = 0; column < data_shards; ++column, table_offsets += rows) {
      typename Ops::vec_t low[vectors];
      typename Ops::vec_t high[vectors];
      for (int v = 0; v < vectors; ++v) {
        const auto x = Ops::load(data[column] + offset + v * Ops::width);
        low[v] = Ops::low_nibbles(x);
        high[v] = Ops::high_nibbles(x);
      }
      for (int r = 0; r < rows; ++r) {
        const auto low_products = Ops::broadcast_row(gf_mul_lo_table[table_offsets[r] / 16]);
        const auto high_products = Ops::broadcast_row(gf_mul_hi_table[table_offsets[r] / 16]);
        for (int v = 0; v < vectors; ++v) {
          sums[v][r] = Ops::accumulate(sums[v][r], Ops::shuffle(low_products, low[v]), Ops::shuffle(high_products, high[v]));
        }
      }
    }
    for (int v = 0; v < vectors; ++v) {
      for (int r = 0; r < rows; ++r) {
        Ops::store(parity[r] + offset + v * Ops::width, sums[v][r]);
      }
    }
  }

  /// Bytes first..block_size-1 of the parity rows through the multiplication table.
  template <int rows>
  void encode_bytes(const std::uint16_t *table_offsets, std::uint8_t *const *data, std::int32_t data_shards, std::uint8_t *const *parity, std::int32_t first, std::int32_t block_size) {
    for (int r = 0; r < rows; ++r) {
      for (std::int32_t k = first; k < block_size; ++k) {
        parity[r][k] = 0;
      }
      for (std::int32_t column = 0; column < data_shards; ++column) {
        const auto *products = gf_mul_table[table_offsets[column * rows + r] / 16];
        for (std::int32_t k = first; k < block_size; ++k) {
          parity[r][k] ^= products[data[column][k]];
        }
      }
    }
  }

  /**
   * Parity rows first_row..first_row+rows-1, Ops::vectors_per_step vectors at
   * a time, then vector by vector. When the block ends inside a vector, the
   * last vector is taken to end with the block: it overlaps the one before
   * and rewrites the same bytes there, which is harmless because parity
   * depends on the data shards alone. Blocks shorter
   * than one vector go through the multiplication table. The result equals
   * clearing each parity shard and adding matrix[i][j]·data j for every j,
   * byte for byte.
   */
  template <class Ops, int rows>
  void encode_row_group(const fec_rs_t &codec, std::uint8_t *const *shards, std::int32_t first_row, std::int32_t block_size) {
    const auto data_shards = codec.data_shards;
    std::uint16_t table_offsets[max_data_shards * rows];
    std::uint8_t *parity[rows];
    for (int r = 0; r < rows; ++r) {
      const auto *matrix_row = codec.parity_matrix + (first_row + r) * data_shards;
      for (std::int32_t column = 0; column < data_shards; ++column) {
        table_offsets[column * rows + r] = static_cast<std::uint16_t>(16 * matrix_row[column]);
      }
      parity[r] = shards[data_shards + first_row + r];
    }

    if (block_size < Ops::width) {
      encode_bytes<rows>(table_offsets, shards, data_shards, parity, 0, block_size);
      return;
    }
    constexpr std::int32_t step = Ops::vectors_per_step * Ops::width;
    std::int32_t offset = 0;
    for (; offset + step <= block_size; offset += step) {
      encode_vectors<Ops, rows, Ops::vectors_per_step>(table_offsets, shards, data_shards, parity, offset);
    }
    if (offset == block_size) {
      return;
    }
    const std::int32_t last_vector = block_size - Ops::width;
    for (; offset < last_vector; offset += Ops::width) {
      encode_vectors<Ops, rows, 1>(table_offsets, shards, data_shards, parity, offset);
    }
    encode_vectors<Ops, rows, 1>(table_offsets, shards, data_shards, parity, last_vector);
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
