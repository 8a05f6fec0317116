/**
 * @file tests/core/buffer_test.cpp
 * @brief The owned array with its element count.
 */
#include "src/core/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

TEST(buffer, owns_a_zeroed_array_of_its_size) {
  util::buffer_t<std::uint8_t> buffer {8};
  ASSERT_EQ(buffer.size(), 8u);
  EXPECT_FALSE(buffer.empty());
  EXPECT_EQ(std::accumulate(buffer.begin(), buffer.end(), 0), 0);
  std::iota(buffer.begin(), buffer.end(), std::uint8_t {1});
  EXPECT_EQ(buffer[7], 8);
  EXPECT_EQ(buffer.data()[0], 1);

  const util::buffer_t<std::uint8_t> none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
}

TEST(buffer, moving_hands_over_the_array) {
  util::buffer_t<int> source {3};
  source[2] = 5;
  const int *const elements = source.data();

  util::buffer_t<int> moved {std::move(source)};
  EXPECT_EQ(moved.data(), elements);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(source.empty());

  util::buffer_t<int> assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned[2], 5);
  EXPECT_TRUE(moved.empty());
}

TEST(buffer, truncate_only_shortens) {
  util::buffer_t<char> buffer {1400};
  buffer.truncate(2000);
  EXPECT_EQ(buffer.size(), 1400u);
  buffer.truncate(120);
  EXPECT_EQ(buffer.size(), 120u);
  EXPECT_EQ(buffer.end() - buffer.begin(), 120);
}
