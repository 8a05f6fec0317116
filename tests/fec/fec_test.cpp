/*
 * Checks the Reed-Solomon codec from creation to recovery. The first tests cover the shard limits
 * and the Cauchy matrix. The parameterised ones take a build from fec_build, encode shards held in
 * shard_buffers_t, overwrite some of them, decode with a mark for each lost shard, and compare the
 * data shards with a copy taken before the loss. Expected parity comes from worked values, from
 * gf_mul_table or from the generic build, which serves as the reference for the vector builds.
 * Buffers start at chosen misalignments and hold stale bytes, so alignment assumptions and
 * unwritten output show up.
 */
#include "src/fec/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/fec/gf_tables.h"

namespace {
  // The fixed 2 × 4 matrix the audio stream protects its packets with.
  constexpr std::uint8_t audio_fec_matrix[2][4] = {
    {0x77, 0x40, 0x38, 0x0E},
    {0xC7, 0xA7, 0x0D, 0x6C},
  };

  // Lets a unique_ptr own the codec, so that fec_release also runs when a failed ASSERT returns
  // early from a test.
  struct codec_deleter_t {
    void operator()(fec_rs_t *codec) const {
      fec_release(codec);
    }
  };

  using codec_t = std::unique_ptr<fec_rs_t, codec_deleter_t>;

  // A refused shard count gives an empty pointer, which callers check before use.
  codec_t make_codec(int data_shards, int parity_shards) {
    return codec_t {fec_create(data_shards, parity_shards)};
  }

  // Overwrites the first 8 coefficients, row by row, so the codec must have been made as 4+2. It
  // has to happen before encoding, and the same codec must then decode, since both work from this
  // matrix.
  void use_audio_matrix(fec_rs_t &codec) {
    std::memcpy(codec.parity_matrix, audio_fec_matrix, sizeof(audio_fec_matrix));
  }

  /**
   * The shards of one block in one buffer, each starting `misalignment` bytes
   * after a 64-byte boundary, so that vector loads and stores see unaligned
   * addresses.
   */
  class shard_buffers_t {
  public:
    shard_buffers_t(int count, int block_size, int misalignment = 0):
        block_size_ {block_size},
        stride_ {(block_size + misalignment + 63) / 64 * 64 + 64},
        storage_(static_cast<std::size_t>(count * stride_ + 64)) {
      auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
      // The outer % 64 handles a buffer that is already aligned: address % 64 = 0 gives 64 % 64 =
      // 0 bytes to skip, while 16 gives 48.
      auto *base = storage_.data() + (64 - address % 64) % 64 + misalignment;
      for (int index = 0; index < count; ++index) {
        pointers_.push_back(base + index * stride_);
      }
    }

    // The pointer array is read-only but the shard bytes are not: encode and decode write through
    // these pointers even when the object is const.
    std::uint8_t *const *pointers() const {
      return pointers_.data();
    }

    int count() const {
      return static_cast<int>(pointers_.size());
    }

    std::uint8_t *operator[](int index) const {
      return pointers_[index];
    }

    // Copies only the block_size_ bytes of the shard, leaving out the padding, so buffers with
    // different strides can be compared.
    std::vector<std::uint8_t> shard(int index) const {
      return {pointers_[index], pointers_[index] + block_size_};
    }

    std::vector<std::vector<std::uint8_t>> all() const {
      std::vector<std::vector<std::uint8_t>> shards;
      for (int index = 0; index < count(); ++index) {
        shards.push_back(shard(index));
      }
      return shards;
    }

    // Fills shards first to last - 1 from one running generator. The bytes depend on the seed, the
    // number of shards and the block size but not on stride or misalignment, so two differently
    // aligned buffers can be given equal content.
    void fill(int first, int last, std::uint32_t seed) {
      std::mt19937 random {seed};
      for (int index = first; index < last; ++index) {
        for (int k = 0; k < block_size_; ++k) {
          pointers_[index][k] = static_cast<std::uint8_t>(random());
        }
      }
    }

    void fill_with(int first, int last, std::uint8_t value) {
      for (int index = first; index < last; ++index) {
        std::memset(pointers_[index], value, static_cast<std::size_t>(block_size_));
      }
    }

  private:
    int block_size_;
    // Must stay declared before storage_: members are initialised in declaration order, and the
    // size of storage_ is computed from stride_.
    int stride_;
    std::vector<std::uint8_t> storage_;
    // These point into storage_, so storage_ must not be resized after construction, and a copy of
    // the object would still point into the original's bytes.
    std::vector<std::uint8_t *> pointers_;
  };

  // Every subset of `size` shards among `count`, as bit masks.
  std::vector<std::uint32_t> subsets(int count, int size) {
    std::vector<std::uint32_t> masks;
    // count must stay below 32 for the shift to be valid; the largest block used here has 14
    // shards. Masks come out in rising order: count 3 and size 2 give 3, 5 and 6.
    for (std::uint32_t mask = 0; mask < (1u << count); ++mask) {
      if (std::popcount(mask) == size) {
        masks.push_back(mask);
      }
    }
    return masks;
  }

  TEST(fec_create, shard_count_limits) {
    struct case_t {
      int data, parity;
      bool accepted;
    };
    // Both counts must be at least 1 and their sum at most 255: 200+55 passes and 200+56 does not.
    // The two 0x7FFFFFFF counts do not fit an int when added, so they must be refused without
    // relying on that sum.
    const case_t cases[] = {
      {1, 1, true},
      {254, 1, true},
      {1, 254, true},
      {128, 127, true},
      {200, 55, true},
      {128, 128, false},
      {200, 56, false},
      {255, 1, false},
      {0, 1, false},
      {1, 0, false},
      {-1, 4, false},
      {4, -1, false},
      {0x7FFFFFFF, 0x7FFFFFFF, false},
      {-0x7FFFFFFF, 100, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.data) + "+" + std::to_string(c.parity));
      auto codec = make_codec(c.data, c.parity);
      ASSERT_EQ(c.accepted, codec != nullptr);
      if (codec) {
        EXPECT_EQ(c.data, codec->data_shards);
        EXPECT_EQ(c.parity, codec->parity_shards);
        EXPECT_EQ(c.data + c.parity, codec->total_shards);
      }
    }
  }

  TEST(fec_create, cauchy_matrix) {
    struct case_t {
      int data, parity;
      std::vector<std::uint8_t> matrix;
    };
    // Matrices are listed row by row, one row per parity shard. The values fit the field inverse
    // of i XOR (parity + j) for row i and column j: in 4+2, row 0 inverts 2, 3, 4, 5 and row 1
    // inverts 3, 2, 5, 4, which is why the same four numbers return in another order.
    const case_t cases[] = {
      {2, 1, {1, 142}},
      {4, 2, {142, 244, 71, 167, 244, 142, 167, 71}},
      {1, 3, {244, 142, 1}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.data) + "+" + std::to_string(c.parity));
      auto codec = make_codec(c.data, c.parity);
      ASSERT_NE(nullptr, codec);
      EXPECT_EQ(c.matrix, std::vector<std::uint8_t>(codec->parity_matrix, codec->parity_matrix + c.matrix.size()));
    }
  }

  TEST(fec_create, largest_block_has_no_zero_coefficient) {
    // Row and column points never meet, so no entry is the inverse of 0.
    for (auto [data, parity] : {std::pair {64, 13}, std::pair {212, 43}, std::pair {1, 254}, std::pair {254, 1}}) {
      auto codec = make_codec(data, parity);
      ASSERT_NE(nullptr, codec);
      // A zero would leave one data shard out of one parity shard, and that parity could then not
      // help to restore it.
      for (int k = 0; k < data * parity; ++k) {
        ASSERT_NE(0, codec->parity_matrix[k]) << data << "+" << parity << " entry " << k;
      }
    }
  }

  TEST(fec_release, accepts_null) {
    fec_release(nullptr);
  }

  /// Runs each case with one build; a build this processor cannot run is skipped.
  class fec_build_test: public ::testing::TestWithParam<fec_build_e> {
  protected:
    void SetUp() override {
      // The check belongs in SetUp because a skip there prevents the test body from calling into a
      // build the processor cannot execute.
      if (!fec_build_runs_here(GetParam())) {
        GTEST_SKIP() << "this processor cannot run the " << build().name << " build";
      }
    }

    const fec_build_t &build() const {
      return fec_build(GetParam());
    }

    // Passes the full shard count of the buffer, so tests that need a wrong count or wrong
    // pointers call build().encode directly.
    int encode(fec_rs_t *codec, const shard_buffers_t &shards, int block_size) const {
      return build().encode(codec, shards.pointers(), shards.count(), block_size);
    }
  };

  TEST_P(fec_build_test, two_data_shards_give_known_parity) {
    auto codec = make_codec(2, 1);
    ASSERT_NE(nullptr, codec);
    shard_buffers_t shards {3, 3, 1};
    const std::uint8_t data[2][3] = {{0x01, 0x02, 0x03}, {0x04, 0x05, 0x06}};
    std::memcpy(shards[0], data[0], 3);
    std::memcpy(shards[1], data[1], 3);
    shards.fill_with(2, 3, 0xEE);

    ASSERT_EQ(0, encode(codec.get(), shards, 3));
    // The matrix row is {1, 142}, addition is XOR and 142·4 = 2 in this field. Byte 0 is 1 ^ 142·4
    // = 1 ^ 2 = 0x03, byte 1 is 2 ^ 142·5 = 0x02 ^ 0x8C = 0x8E, and byte 2 is 3 ^ 142·6 = 3 ^ 3 =
    // 0.
    EXPECT_EQ((std::vector<std::uint8_t> {0x03, 0x8E, 0x00}), shards.shard(2));
    EXPECT_EQ((std::vector<std::uint8_t> {0x01, 0x02, 0x03}), shards.shard(0));
    EXPECT_EQ((std::vector<std::uint8_t> {0x04, 0x05, 0x06}), shards.shard(1));
  }

  TEST_P(fec_build_test, parity_follows_the_matrix_in_the_codec) {
    // Data shard j holds the value v at byte j and zero elsewhere, so byte j of
    // parity shard i must be matrix[i][j]·v: this pins both the matrix and the
    // shard order. Block size 70 puts byte 64+j past the last AVX-512 vector.
    for (bool audio : {false, true}) {
      SCOPED_TRACE(audio ? "audio matrix" : "Cauchy matrix");
      auto codec = make_codec(4, 2);
      ASSERT_NE(nullptr, codec);
      if (audio) {
        use_audio_matrix(*codec);
      }
      const int block_size = 70;
      shard_buffers_t shards {6, block_size, 3};
      shards.fill_with(0, 6, 0);
      // Stale parity: encode has to replace these bytes, not add to them.
      shards.fill_with(4, 6, 0x5A);
      for (int j = 0; j < 4; ++j) {
        shards[j][j] = 1;
        // A second value, in the tail of the block, catches code that handles the last 6 bytes
        // differently from the first 64. With 1 above, the product is the coefficient itself; 0x53
        // needs a real multiplication.
        shards[j][64 + j] = 0x53;
      }
      ASSERT_EQ(0, encode(codec.get(), shards, block_size));
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 4; ++j) {
          const auto coefficient = codec->parity_matrix[i * 4 + j];
          EXPECT_EQ(coefficient, shards[4 + i][j]) << "parity " << i << " byte " << j;
          EXPECT_EQ(gf_mul_table[coefficient][0x53], shards[4 + i][64 + j]) << "parity " << i << " byte " << 64 + j;
        }
      }
      // Fixed values from the first and last matrix entries show that the audio matrix was really
      // in use, which comparing with the codec's own matrix cannot.
      if (audio) {
        EXPECT_EQ(0x77, shards[4][0]);
        EXPECT_EQ(0x6C, shards[5][3]);
      }
    }
  }

  TEST_P(fec_build_test, zero_data_gives_zero_parity_over_stale_buffers) {
    for (int block_size : {1, 17, 65, 1040}) {
      SCOPED_TRACE(block_size);
      auto codec = make_codec(10, 7);
      ASSERT_NE(nullptr, codec);
      shard_buffers_t shards {17, block_size, 5};
      shards.fill_with(0, 10, 0);
      shards.fill(10, 17, 99);
      ASSERT_EQ(0, encode(codec.get(), shards, block_size));
      for (int index = 10; index < 17; ++index) {
        EXPECT_EQ(std::vector<std::uint8_t>(block_size, 0), shards.shard(index)) << "parity shard " << index;
      }
    }
  }

  TEST_P(fec_build_test, same_parity_as_generic_build) {
    // Parity counts 1..9 and 13 give every size of the last row group the
    // vector builds keep in registers (6 or 8 rows at a time) and a full
    // group followed by a partial one; sizes cover one byte, each vector
    // width, the two-vector step and both of their neighbours.
    const std::pair<int, int> shapes[] = {{1, 1}, {2, 1}, {4, 2}, {3, 3}, {7, 4}, {5, 5}, {9, 6}, {6, 7}, {12, 8}, {8, 9}, {64, 13}};
    const int block_sizes[] = {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 1040};
    const auto &generic = fec_build(fec_build_e::generic);
    std::uint32_t seed = 1;
    for (auto [data, parity] : shapes) {
      auto codec = make_codec(data, parity);
      ASSERT_NE(nullptr, codec);
      for (int block_size : block_sizes) {
        // Only the buffer under test is shifted; the reference stays on a 64-byte boundary.
        for (int misalignment : {0, 1, 7, 33}) {
          SCOPED_TRACE(std::to_string(data) + "+" + std::to_string(parity) + " size " + std::to_string(block_size) + " offset " + std::to_string(misalignment));
          const int total = data + parity;
          shard_buffers_t expected {total, block_size, 0};
          shard_buffers_t actual {total, block_size, misalignment};
          expected.fill(0, total, seed);
          actual.fill(0, data, seed);
          // The data shards got the same seed as the reference, the parity shards another one, so
          // parity bytes that the build leaves unwritten are likely to differ from the expected
          // ones.
          actual.fill(data, total, seed + 1);
          ++seed;
          ASSERT_EQ(0, generic.encode(codec.get(), expected.pointers(), total, block_size));
          ASSERT_EQ(0, encode(codec.get(), actual, block_size));
          // Covers the data shards too, so damage to the input is caught as well as wrong parity.
          ASSERT_EQ(expected.all(), actual.all());
        }
      }
    }
  }

  TEST_P(fec_build_test, same_parity_and_restored_data_as_generic_build_over_shard_counts) {
    // Totals from 2 to 255 with one or many parity shards, block sizes that
    // are odd, shorter than one vector or not a multiple of 16, 32 or 64, and
    // shards off every alignment. Each block is encoded by both builds, then
    // loses as many shards as it has parity (data first, parity after) and is
    // restored by both builds.
    struct case_t {
      int data, parity, block_size, misalignment;
    };
    const case_t cases[] = {
      {1, 1, 1, 3},
      {1, 254, 33, 1},
      {254, 1, 97, 5},
      {2, 3, 31, 7},
      {13, 11, 1001, 9},
      {17, 4, 15, 2},
      {30, 30, 63, 11},
      {64, 13, 1040, 1},
      {100, 28, 161, 13},
      {128, 127, 65, 17},
      {200, 55, 1399, 33},
      {212, 43, 1041, 63},
      {250, 5, 129, 31},
    };
    const auto &generic = fec_build(fec_build_e::generic);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.data) + "+" + std::to_string(c.parity) + " size " + std::to_string(c.block_size) + " offset " + std::to_string(c.misalignment));
      auto codec = make_codec(c.data, c.parity);
      ASSERT_NE(nullptr, codec);
      const int total = c.data + c.parity;
      shard_buffers_t expected {total, c.block_size, 0};
      shard_buffers_t actual {total, c.block_size, c.misalignment};
      expected.fill(0, c.data, static_cast<std::uint32_t>(total));
      actual.fill(0, c.data, static_cast<std::uint32_t>(total));
      actual.fill(c.data, total, static_cast<std::uint32_t>(total + 1));
      ASSERT_EQ(0, generic.encode(codec.get(), expected.pointers(), total, c.block_size));
      ASSERT_EQ(0, encode(codec.get(), actual, c.block_size));
      ASSERT_EQ(expected.all(), actual.all());
      // Taken after encoding and before any shard is overwritten; the data part is what both
      // decoders must bring back.
      const auto original = expected.all();

      std::vector<std::uint8_t> marks(total, 0);
      for (int k = 0; k < c.parity; ++k) {
        // Scatters the data losses: with 13 data shards, k = 0, 1, 2 gives 3, 10, 4. The indices
        // stay distinct because no data count above is a multiple of 7; one that is would repeat
        // indices and lose fewer shards than intended. Once k reaches c.data, parity shards
        // follow: 2+3 loses data shards 1 and 0 and then shard 4, leaving two parity shards for
        // two unknowns.
        const int lost = k < c.data ? (k * 7 + 3) % c.data : c.data + k;
        marks[lost] = 1;
        // The two buffers get different filler, so a shard that neither build restores cannot pass
        // as equal.
        std::memset(expected[lost], 0xA5, c.block_size);
        std::memset(actual[lost], 0x3C, c.block_size);
      }
      ASSERT_EQ(0, generic.decode(codec.get(), expected.pointers(), marks.data(), total, c.block_size));
      ASSERT_EQ(0, build().decode(codec.get(), actual.pointers(), marks.data(), total, c.block_size));
      // Only data shards are compared, as the filler in lost parity shards differs between the
      // buffers.
      for (int index = 0; index < c.data; ++index) {
        ASSERT_EQ(original[index], actual.shard(index)) << "data shard " << index;
        ASSERT_EQ(expected.shard(index), actual.shard(index)) << "data shard " << index;
      }
    }
  }

  TEST_P(fec_build_test, mul_add_region_adds_product_of_every_byte) {
    std::mt19937 random {7};
    for (int length : {0, 1, 15, 16, 17, 31, 33, 63, 65, 130, 1040}) {
      // Goes through all 256 coefficients, including 0, which must leave the target as it was, and
      // 1, which is a plain XOR.
      for (unsigned c = 0; c < 256; ++c) {
        const int misalignment = static_cast<int>(c % 5);
        shard_buffers_t buffers {2, length, misalignment};
        buffers.fill(0, 2, random());
        // The target is also an input, since the product is added to what it holds, so its old
        // content must be saved before the call.
        const auto before = buffers.shard(0);
        build().mul_add_region(buffers[0], buffers[1], static_cast<std::uint8_t>(c), length);
        for (int k = 0; k < length; ++k) {
          ASSERT_EQ(before[k] ^ gf_mul_table[c][buffers[1][k]], buffers[0][k]) << "c " << c << " length " << length << " byte " << k;
        }
      }
    }
  }

  TEST_P(fec_build_test, refused_arguments_touch_no_shard) {
    auto codec = make_codec(4, 2);
    ASSERT_NE(nullptr, codec);
    shard_buffers_t shards {6, 40, 0};
    shards.fill(0, 6, 3);
    const auto before = shards.all();
    std::vector<std::uint8_t *> with_null {shards.pointers(), shards.pointers() + 6};
    // Shard 5 is the last parity shard and is not marked lost, so a null pointer must be noticed
    // even in a position decode might not need for one loss.
    with_null[5] = nullptr;
    // One data shard is marked lost, so that decode would have something to write if it failed to
    // refuse.
    const std::uint8_t marks[6] = {1, 0, 0, 0, 0, 0};

    struct case_t {
      const char *name;
      fec_rs_t *codec;
      std::uint8_t *const *pointers;
      int shard_count;
      int block_size;
    };
    const case_t cases[] = {
      {"one shard short", codec.get(), shards.pointers(), 5, 40},
      {"no shards", codec.get(), shards.pointers(), 0, 40},
      {"null array", codec.get(), nullptr, 6, 40},
      {"null codec", nullptr, shards.pointers(), 6, 40},
      {"null shard pointer", codec.get(), with_null.data(), 6, 40},
      {"negative block size", codec.get(), shards.pointers(), 6, -1},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(-1, build().encode(c.codec, c.pointers, c.shard_count, c.block_size));
      EXPECT_EQ(-1, build().decode(c.codec, c.pointers, marks, c.shard_count, c.block_size));
      // Checked after both calls in each case: a refusal has to come before the first write, not
      // halfway through.
      EXPECT_EQ(before, shards.all());
    }
    // Outside the table because only decode takes marks.
    EXPECT_EQ(-1, build().decode(codec.get(), shards.pointers(), nullptr, 6, 40));
    EXPECT_EQ(before, shards.all());
  }

  TEST_P(fec_build_test, decode_restores_data_after_any_parity_count_losses) {
    struct case_t {
      int data, parity, block_size;
      bool audio;
    };
    const case_t cases[] = {
      {4, 2, 300, true},
      {4, 2, 17, false},
      {1, 3, 33, false},
      {5, 3, 65, false},
      {10, 4, 1040, false},
      {3, 7, 31, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.data) + "+" + std::to_string(c.parity) + (c.audio ? " audio matrix" : ""));
      auto codec = make_codec(c.data, c.parity);
      ASSERT_NE(nullptr, codec);
      if (c.audio) {
        use_audio_matrix(*codec);
      }
      const int total = c.data + c.parity;
      shard_buffers_t sent {total, c.block_size, 0};
      sent.fill(0, c.data, static_cast<std::uint32_t>(total));
      ASSERT_EQ(0, encode(codec.get(), sent, c.block_size));
      const auto original = sent.all();

      // Runs from no loss to one more than the parity can cover. Losing parity + 1 shards includes
      // at least one data shard and leaves data - 1 shards, too few equations: 4+2 with 3 losses
      // keeps 3 shards for 4 unknowns.
      for (int lost = 0; lost <= c.parity + 1; ++lost) {
        // Tries each combination of that many lost shards, parity shards included; for 4+2 with 2
        // losses that is 15 masks. The number grows quickly with the total, which is why these
        // cases stay small.
        for (auto mask : subsets(total, lost)) {
          // A fresh buffer for each mask, so that nothing restored in one round can help the next.
          shard_buffers_t received {total, c.block_size, 1};
          std::vector<std::uint8_t> marks(total, 0);
          for (int index = 0; index < total; ++index) {
            if (mask & (1u << index)) {
              marks[index] = 1;
              std::memset(received[index], 0xCC, c.block_size);
            }
            else {
              std::memcpy(received[index], original[index].data(), c.block_size);
            }
          }
          const int result = build().decode(codec.get(), received.pointers(), marks.data(), total, c.block_size);
          if (lost > c.parity) {
            // Only the result is checked here; the content of the shards after a failed decode is
            // not tested.
            ASSERT_EQ(-1, result) << "lost mask " << mask;
            continue;
          }
          ASSERT_EQ(0, result) << "lost mask " << mask;
          for (int index = 0; index < c.data; ++index) {
            ASSERT_EQ(original[index], received.shard(index)) << "lost mask " << mask << " data shard " << index;
          }
        }
      }
    }
  }

  TEST_P(fec_build_test, decode_restores_video_block_after_random_losses) {
    const int data = 64, parity = 13, total = 77, block_size = 1040;
    auto codec = make_codec(data, parity);
    ASSERT_NE(nullptr, codec);
    shard_buffers_t sent {total, block_size, 0};
    sent.fill(0, data, 11);
    ASSERT_EQ(0, encode(codec.get(), sent, block_size));
    const auto original = sent.all();

    std::mt19937 random {5};
    for (int round = 0; round < 20; ++round) {
      std::vector<int> order(total);
      for (int index = 0; index < total; ++index) {
        order[index] = index;
      }
      // The first `lost` entries of a shuffled list of indices are distinct, so exactly that many
      // shards are lost. The generator has a fixed seed and carries on from round to round, giving
      // each round its own draw.
      std::shuffle(order.begin(), order.end(), random);
      // Odd rounds lose 13 shards and must succeed; even rounds lose 14, leaving 63 shards for 64
      // unknowns, and must be refused.
      const int lost = round % 2 ? parity : parity + 1;
      shard_buffers_t received {total, block_size, 2};
      std::vector<std::uint8_t> marks(total, 0);
      for (int index = 0; index < total; ++index) {
        std::memcpy(received[index], original[index].data(), block_size);
      }
      for (int k = 0; k < lost; ++k) {
        marks[order[k]] = 1;
        std::memset(received[order[k]], 0, block_size);
      }
      const int result = build().decode(codec.get(), received.pointers(), marks.data(), total, block_size);
      if (lost > parity) {
        EXPECT_EQ(-1, result) << "round " << round;
        continue;
      }
      ASSERT_EQ(0, result) << "round " << round;
      for (int index = 0; index < data; ++index) {
        ASSERT_EQ(original[index], received.shard(index)) << "round " << round << " data shard " << index;
      }
    }
  }

  TEST_P(fec_build_test, decode_uses_only_the_codecs_own_parity_shards) {
    // Two pointers beyond total_shards, marked present: they have no matrix
    // row, so three lost data shards still cannot be restored from two parity.
    auto codec = make_codec(4, 2);
    ASSERT_NE(nullptr, codec);
    const int block_size = 40;
    shard_buffers_t shards {8, block_size, 0};
    // Shards 6 and 7 get random bytes too, so using them as parity would restore wrong data
    // instead of happening to work.
    shards.fill(0, 8, 21);
    ASSERT_EQ(0, encode(codec.get(), shards, block_size));
    const auto original = shards.all();

    const std::uint8_t three_lost[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(-1, build().decode(codec.get(), shards.pointers(), three_lost, 8, block_size));

    // Starts again from the saved content, so the second decode does not depend on what the
    // refused one left behind.
    for (int index = 0; index < 8; ++index) {
      std::memcpy(shards[index], original[index].data(), block_size);
    }
    const std::uint8_t two_lost[8] = {0, 1, 0, 1, 0, 0, 0, 0};
    std::memset(shards[1], 0, block_size);
    std::memset(shards[3], 0, block_size);
    ASSERT_EQ(0, build().decode(codec.get(), shards.pointers(), two_lost, 8, block_size));
    // Compares all eight shards, so the two extra ones must come through unchanged as well.
    EXPECT_EQ(original, shards.all());
  }

  TEST_P(fec_build_test, decode_refuses_a_matrix_that_cannot_restore_the_losses) {
    // Two equal parity rows carry one equation twice: two lost data shards
    // cannot be restored, and saying so beats handing back wrong data.
    auto codec = make_codec(4, 2);
    ASSERT_NE(nullptr, codec);
    // Sets the 8 coefficients of the 2 rows to 1, which makes both parity shards the plain XOR of
    // the data. With shards 0 and 1 lost, each row yields only shard 0 ^ shard 1, which many pairs
    // satisfy.
    std::memset(codec->parity_matrix, 1, 8);
    const int block_size = 20;
    shard_buffers_t shards {6, block_size, 0};
    shards.fill(0, 4, 8);
    ASSERT_EQ(0, encode(codec.get(), shards, block_size));
    const std::uint8_t marks[6] = {1, 1, 0, 0, 0, 0};
    EXPECT_EQ(-1, build().decode(codec.get(), shards.pointers(), marks, 6, block_size));
  }

  // googletest appends this to the test name, so build names must be unique and limited to
  // characters it accepts there.
  std::string build_name(const ::testing::TestParamInfo<fec_build_e> &info) {
    return fec_build(info.param).name;
  }

  // All four builds are listed whatever the processor; SetUp decides at run time which of them are
  // skipped.
  INSTANTIATE_TEST_SUITE_P(builds, fec_build_test, ::testing::Values(fec_build_e::generic, fec_build_e::ssse3, fec_build_e::avx2, fec_build_e::avx512), build_name);
}  // namespace
