/*
 * Proves by counting that creating a codec costs one allocation and that encoding and decoding
 * with it cost none. The wrapped C functions and the replaced operator new add to one shared
 * counter and then call the real allocator; allocations_during returns how far the counter moved
 * while an action ran. A self-test checks the counter itself, since a blind one would let the
 * zero-allocation checks pass. The steady-state test is repeated for the builds listed at the end.
 */
#include "src/fec/fec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

// Counts every allocation this program makes: the C allocation functions
// through the linker's --wrap (see CMakeLists.txt), where __real_x is the
// allocator's own x, and operator new by replacing it.
namespace {
  // Only ever grows: frees are not counted, so a block allocated and freed at once still shows as
  // one. Atomic, so that counts from several threads are not lost.
  std::atomic<long> allocation_count {0};
}  // namespace

extern "C" {
  void *__real_malloc(std::size_t size);
  void *__real_calloc(std::size_t count, std::size_t size);
  void *__real_realloc(void *block, std::size_t size);
  void *__real_aligned_alloc(std::size_t alignment, std::size_t size);
  int __real_posix_memalign(void **block, std::size_t alignment, std::size_t size);

  void *__wrap_malloc(std::size_t size) {
    ++allocation_count;
    return __real_malloc(size);
  }

  void *__wrap_calloc(std::size_t count, std::size_t size) {
    ++allocation_count;
    return __real_calloc(count, size);
  }

  void *__wrap_realloc(void *block, std::size_t size) {
    ++allocation_count;
    return __real_realloc(block, size);
  }

  void *__wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    ++allocation_count;
    return __real_aligned_alloc(alignment, size);
  }

  int __wrap_posix_memalign(void **block, std::size_t alignment, std::size_t size) {
    ++allocation_count;
    return __real_posix_memalign(block, alignment, size);
  }
}

// Calls __real_malloc rather than malloc, which would pass through the wrapper and count the same
// block twice.
void *operator new(std::size_t size) {
  ++allocation_count;
  // malloc may return null for size 0, while operator new must return a block or throw, so 0 is
  // raised to 1.
  if (void *block = __real_malloc(size ? size : 1)) {
    return block;
  }
  throw std::bad_alloc {};
}

void *operator new(std::size_t size, std::align_val_t alignment) {
  ++allocation_count;
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds the size up to a multiple of the alignment, as C11 asks of aligned_alloc: 24 bytes at
  // alignment 64 become (24 + 63) / 64 * 64 = 64.
  if (void *block = __real_aligned_alloc(align, (size + align - 1) / align * align)) {
    return block;
  }
  throw std::bad_alloc {};
}

// The compiler cannot see that the replaced operator new above takes its
// blocks from malloc, so freeing them looks mismatched to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *block) noexcept {
  std::free(block);
}

void operator delete(void *block, std::size_t) noexcept {
  std::free(block);
}

void operator delete(void *block, std::align_val_t) noexcept {
  std::free(block);
}

void operator delete(void *block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace {
  // Where the counter self-test puts its blocks, so that the compiler cannot
  // drop an allocation that is freed right away.
  void *volatile escaped_block = nullptr;

  // The std::function is built before the counter is first read, so storage for a captured lambda
  // is not part of the result. The counter serves the whole program: an allocation by another
  // thread during the action would be included.
  long allocations_during(const std::function<void()> &action) {
    const long before = allocation_count;
    action();
    return allocation_count - before;
  }

  TEST(allocation_counter, sees_every_way_of_allocating) {
    struct case_t {
      const char *name;
      std::function<void()> allocate_and_free;
    };
    const case_t cases[] = {
      {"malloc", [] { escaped_block = std::malloc(24); std::free(escaped_block); }},
      {"calloc", [] { escaped_block = std::calloc(3, 8); std::free(escaped_block); }},
      {"realloc", [] { escaped_block = std::realloc(nullptr, 24); std::free(escaped_block); }},
      {"aligned_alloc", [] { escaped_block = std::aligned_alloc(64, 64); std::free(escaped_block); }},
      {"posix_memalign", [] { void *block = nullptr; EXPECT_EQ(0, posix_memalign(&block, 64, 64)); escaped_block = block; std::free(block); }},
      {"new", [] { auto *value = new long {1}; escaped_block = value; delete value; }},
      {"aligned new", [] { struct alignas(64) line_t { char bytes[64]; }; auto *line = new line_t {}; escaped_block = line; delete line; }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Exactly 1: 0 would mean a call that slips past the counter, 2 a call counted both in
      // operator new and in a wrapper.
      EXPECT_EQ(1, allocations_during(c.allocate_and_free));
    }
  }

  TEST(fec_create, allocates_the_codec_in_one_block) {
    // Proves the counter sees the codec library's own calls too.
    fec_rs_t *codec = nullptr;
    EXPECT_EQ(1, allocations_during([&] { codec = fec_create(64, 13); }));
    ASSERT_NE(nullptr, codec);
    fec_release(codec);
  }

  /// Encoding and restoring with a codec that already exists allocate nothing, in every build.
  class fec_steady_state_test: public ::testing::TestWithParam<fec_build_e> {
  protected:
    void SetUp() override {
      // Skipping in SetUp keeps the test body from running, so the build's instructions are not
      // executed on a processor that lacks them.
      if (!fec_build_runs_here(GetParam())) {
        GTEST_SKIP() << "this processor cannot run the " << fec_build(GetParam()).name << " build";
      }
    }
  };

  TEST_P(fec_steady_state_test, encode_and_decode_allocate_nothing) {
    struct case_t {
      int data, parity, block_size;
    };
    const case_t cases[] = {
      {4, 2, 300},
      {64, 13, 1040},
      {212, 43, 1041},
    };
    const auto &build = fec_build(GetParam());
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.data) + "+" + std::to_string(c.parity));
      auto *codec = fec_create(c.data, c.parity);
      ASSERT_NE(nullptr, codec);
      const int total = c.data + c.parity;
      // The data is 0x5C throughout, so the expected content after decoding is known without
      // keeping a copy of the original.
      std::vector<std::uint8_t> storage(static_cast<std::size_t>(total * c.block_size), 0x5C);
      std::vector<std::uint8_t *> shards;
      for (int index = 0; index < total; ++index) {
        shards.push_back(storage.data() + index * c.block_size);
      }
      // As many losses as parity shards, data shards first: restoring takes
      // the whole elimination.
      std::vector<std::uint8_t> marks(total, 0);
      // For 4+2 this marks data shards 0 and 1. Were there more parity than data, k from c.data up
      // would mark parity shards instead, and the total would still be c.parity.
      for (int k = 0; k < c.parity; ++k) {
        marks[k < c.data ? k : c.data + k] = 1;
      }

      // Results are kept here and checked after the counted calls, so that the assertions are not
      // part of what is counted.
      int encoded = -1;
      int decoded = -1;
      EXPECT_EQ(0, allocations_during([&] { encoded = build.encode(codec, shards.data(), total, c.block_size); }));
      // Wiped to 0, which differs from 0x5C, so a decode that restored nothing would fail the last
      // comparison.
      for (int index = 0; index < total; ++index) {
        if (marks[index]) {
          std::memset(shards[index], 0, static_cast<std::size_t>(c.block_size));
        }
      }
      EXPECT_EQ(0, allocations_during([&] { decoded = build.decode(codec, shards.data(), marks.data(), total, c.block_size); }));
      fec_release(codec);
      EXPECT_EQ(0, encoded);
      EXPECT_EQ(0, decoded);
      EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::size_t>(c.data * c.block_size), 0x5C), std::vector<std::uint8_t>(storage.begin(), storage.begin() + c.data * c.block_size));
    }
  }

  std::string build_name(const ::testing::TestParamInfo<fec_build_e> &info) {
    return fec_build(info.param).name;
  }

  INSTANTIATE_TEST_SUITE_P(builds, fec_steady_state_test, ::testing::Values(fec_build_e::generic, fec_build_e::ssse3, fec_build_e::avx2, fec_build_e::avx512), build_name);
}  // namespace
