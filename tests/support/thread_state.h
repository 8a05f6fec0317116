/**
 * @file tests/support/thread_state.h
 * @brief Where another thread of this process is blocked, as the kernel sees
 *        it, so a test can wake a thread it knows to be asleep instead of
 *        sleeping and hoping it got there.
 *
 * Linux only: it reads /proc/self/task/<id>/syscall.
 */
#pragma once

#include <chrono>
#include <fstream>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace test_support {
  /** The kernel's id of the calling thread. */
  inline pid_t current_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
  }

  enum class blocked_in_e {
    condition_wait,  ///< waits on a condition variable (or a reader-writer lock), the mutex released
    any_lock_wait,  ///< waits on a mutex, a reader-writer lock or a condition variable
    sleep,  ///< sleeps for a time
  };

  namespace detail {
    /** True when the thread sits in the system call that `what` describes. */
    inline bool is_blocked_in(pid_t thread, blocked_in_e what) {
      std::ifstream file {"/proc/self/task/" + std::to_string(thread) + "/syscall"};
      long number = -1;
      unsigned long address = 0;
      unsigned long operation = 0;
      if (!(file >> number >> std::hex >> address >> operation)) {
        return false;  // "running", or the thread is gone
      }
      switch (what) {
        case blocked_in_e::condition_wait:
          // The C library waits on a condition with FUTEX_WAIT_BITSET and on
          // a contended mutex with plain FUTEX_WAIT.
          return number == SYS_futex && (operation & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
        case blocked_in_e::any_lock_wait:
          return number == SYS_futex && ((operation & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET || (operation & FUTEX_CMD_MASK) == FUTEX_WAIT);
        case blocked_in_e::sleep:
          return number == SYS_clock_nanosleep || number == SYS_nanosleep;
      }
      return false;
    }
  }  // namespace detail

  /**
   * @brief Waits until `thread` is blocked in the kernel as `what` says.
   * @return false when it is not within `bound`: the test fails instead of
   *         hanging.
   */
  inline bool wait_until_blocked(pid_t thread, blocked_in_e what, std::chrono::milliseconds bound = std::chrono::seconds {10}) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!detail::is_blocked_in(thread, what)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }
}  // namespace test_support
