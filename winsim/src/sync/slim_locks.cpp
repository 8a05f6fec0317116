/**
 * @file winsim/src/sync/slim_locks.cpp
 * @brief Slim reader/writer locks (exclusive mode) and condition variables
 *        on Linux futexes: each keeps its whole state in its own word, so
 *        like Windows' they need no set-up and no freeing.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errhandlingapi.h>
#include <synchapi.h>
#include <winbase.h>
#include <winerror.h>

namespace winsim::sync {
  namespace {
    // Lock word states.
    constexpr std::uint32_t unlocked = 0;
    constexpr std::uint32_t locked = 1;
    constexpr std::uint32_t locked_with_waiters = 2;

    static_assert(sizeof(PVOID) >= sizeof(std::uint32_t));

    // The 32-bit futex word at the start of a lock's or condition's storage.
    std::uint32_t *word_of(PVOID *storage) {
      return reinterpret_cast<std::uint32_t *>(storage);
    }

    std::atomic_ref<std::uint32_t> atomic_word(PVOID *storage) {
      return std::atomic_ref<std::uint32_t> {*word_of(storage)};
    }

    // Sleeps while the word holds `expected`; false when `timeout` ran out.
    bool futex_wait(std::uint32_t *word, std::uint32_t expected, const timespec *timeout) {
      auto result = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
      return result == 0 || errno != ETIMEDOUT;
    }

    void futex_wake(std::uint32_t *word, int count) {
      syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    }

    timespec relative_timeout(DWORD milliseconds) {
      return timespec {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L};
    }
  }  // namespace
}  // namespace winsim::sync

using namespace winsim::sync;

extern "C" void WINAPI InitializeSRWLock(PSRWLOCK SRWLock) {
  SRWLock->Ptr = nullptr;
}

extern "C" void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  auto word = atomic_word(&SRWLock->Ptr);
  auto state = unlocked;
  if (word.compare_exchange_strong(state, locked, std::memory_order_acquire)) {
    return;
  }
  // Contended: mark the lock as having waiters and sleep until it is free.
  if (state != locked_with_waiters) {
    state = word.exchange(locked_with_waiters, std::memory_order_acquire);
  }
  while (state != unlocked) {
    futex_wait(word_of(&SRWLock->Ptr), locked_with_waiters, nullptr);
    state = word.exchange(locked_with_waiters, std::memory_order_acquire);
  }
}

extern "C" void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
  auto word = atomic_word(&SRWLock->Ptr);
  if (word.exchange(unlocked, std::memory_order_release) == locked_with_waiters) {
    futex_wake(word_of(&SRWLock->Ptr), 1);
  }
}

extern "C" void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
  ConditionVariable->Ptr = nullptr;
}

extern "C" BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds, ULONG) {
  // The condition's word counts wake-ups; a wake-up between reading it and
  // sleeping changes it, so the futex does not sleep through it.
  auto sequence = atomic_word(&ConditionVariable->Ptr).load(std::memory_order_acquire);
  ReleaseSRWLockExclusive(SRWLock);
  auto timeout = relative_timeout(dwMilliseconds);
  auto woken = futex_wait(word_of(&ConditionVariable->Ptr), sequence, dwMilliseconds == INFINITE ? nullptr : &timeout);
  AcquireSRWLockExclusive(SRWLock);
  if (!woken) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

extern "C" void WINAPI WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
  atomic_word(&ConditionVariable->Ptr).fetch_add(1, std::memory_order_release);
  futex_wake(word_of(&ConditionVariable->Ptr), 1);
}

extern "C" void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
  atomic_word(&ConditionVariable->Ptr).fetch_add(1, std::memory_order_release);
  futex_wake(word_of(&ConditionVariable->Ptr), INT_MAX);
}
