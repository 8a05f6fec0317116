/**
 * @file tests/core/sync_test.cpp
 * @brief A value guarded by its own mutex, shared between threads.
 */
#include "src/core/sync.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

// Every increment reads and writes back under one lock, so the four threads must total 4 * 2000 =
// 8000. Overlapping rounds would lose counts.
TEST(sync, lock_gives_each_thread_exclusive_access) {
  constexpr int threads = 4;
  constexpr int increments = 2000;
  sync_util::sync_t<int> counter {0};
  std::vector<std::future<void>> workers;
  for (int thread = 0; thread < threads; ++thread) {
    workers.push_back(std::async(std::launch::async, [&counter] {
      for (int round = 0; round < increments; ++round) {
        // The guard lives to the end of the loop body and so covers both the read and the write.
        auto value = counter.lock();
        *value = *value + 1;
      }
    }));
  }
  for (auto &worker : workers) {
    worker.get();
  }
  EXPECT_EQ(counter.load(), threads * increments);
}

TEST(sync, store_replaces_what_load_reads) {
  auto display = std::make_shared<int>(1);
  sync_util::sync_t<std::weak_ptr<int>> current;
  EXPECT_TRUE(current.load().expired());

  // A default weak pointer counts as expired, so the reader spins until the store below. The test
  // still owns display, so the lock after the loop finds it alive.
  auto reader = std::async(std::launch::async, [&current] {
    while (current.load().expired()) {
    }
    return current.load().lock();
  });
  current.store(display);
  EXPECT_EQ(reader.get(), display);
  EXPECT_EQ(current.lock()->lock(), display);
}
