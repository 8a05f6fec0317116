/**
 * @file tests/platform/windows/file/file_lock_test.cpp
 * @brief The lock-file lock between holders with their own handles: threads
 *        of one process, each with its own lock object.
 */
#include "src/platform/file.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/core.h>

#include "tests/support/temp_folder.h"

namespace {
  using test_support::read_text;
  using test_support::write_text;

  /// Reads the number in `counter`, and writes it back one higher, under the lock.
  void increment_under_lock(const std::string &lock_path, const std::filesystem::path &counter) {
    platf::file_lock_t lock {lock_path};
    ASSERT_TRUE(lock.is_locked());
    const auto value = std::stoi(read_text(counter));
    std::this_thread::yield();  // widen the window between read and write
    ASSERT_TRUE(platf::write_file_atomically(counter.string(), std::to_string(value + 1)));
  }

  TEST(file_lock, holders_with_their_own_handles_lose_no_update) {
    test_support::temp_folder_t folder;
    const auto counter = folder.path() / "counter";
    const auto lock_path = (folder.path() / "counter.lock").string();
    write_text(counter, "0");

    constexpr int thread_count = 4;
    constexpr int increments = 200;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < thread_count; ++thread) {
      threads.emplace_back([&] {
        for (int i = 0; i < increments; ++i) {
          increment_under_lock(lock_path, counter);
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(read_text(counter), std::to_string(thread_count * increments));
  }

  TEST(file_lock, failures_are_reported_with_the_windows_error) {
    test_support::temp_folder_t folder;
    {
      platf::file_lock_t lock {(folder.path() / "missing" / "state.lock").string()};
      EXPECT_FALSE(lock.is_locked());
      EXPECT_EQ(lock.error_code(), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
    }
    {
      winsim::fail_next("LockFileEx", ERROR_LOCK_VIOLATION);
      platf::file_lock_t lock {(folder.path() / "state.lock").string()};
      EXPECT_FALSE(lock.is_locked());
      EXPECT_EQ(lock.error_code(), static_cast<std::uint32_t>(ERROR_LOCK_VIOLATION));
    }
    platf::file_lock_t lock {(folder.path() / "state.lock").string()};
    EXPECT_TRUE(lock.is_locked()) << "a failed lock leaves nothing held";
    winsim::reset_all();
  }
}  // namespace
