#include "src/fec/fec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// Counts every allocation made through operator new in this test program.
namespace {
  std::atomic<long> allocation_count {0};
}  // namespace

void *operator new(std::size_t size) {
  ++allocation_count;
  if (void *block = std::malloc(size ? size : 1)) {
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
#pragma GCC diagnostic pop

namespace {
  TEST(fec_encode, allocates_nothing) {
    fec_select_impl();
    const int data = 64, parity = 13, block_size = 1040;
    auto *codec = fec_create(data, parity);
    ASSERT_NE(nullptr, codec);
    std::vector<std::uint8_t> storage((data + parity) * block_size, 0x5C);
    std::vector<std::uint8_t *> shards;
    for (int index = 0; index < data + parity; ++index) {
      shards.push_back(storage.data() + index * block_size);
    }

    const long before = allocation_count;
    const int result = fec_encode(codec, shards.data(), data + parity, block_size);
    const long after = allocation_count;
    fec_release(codec);

    EXPECT_EQ(0, result);
    EXPECT_EQ(before, after);
  }
}  // namespace
