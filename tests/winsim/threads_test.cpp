/**
 * @file tests/winsim/threads_test.cpp
 * @brief Thread descriptions, the current process and thread, Sleep and
 *        the performance counter on the real and the virtual clock.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <windows.h>
#include <winsim/clock.h>
#include <winsim/core.h>
#include <winsim/threads.h>

namespace {

  // What the naming call returned, the name Linux holds and the description read back. The
  // description stays empty if it cannot be read.
  struct naming_result_t {
    HRESULT result;
    std::string linux_name;
    std::u16string description;
  };

  // Names a fresh thread, so the test runner's own thread keeps its name.
  naming_result_t name_new_thread(const std::u16string &description) {
    // The new thread fills this in through a reference. It is read only after the join, so no lock
    // is needed.
    naming_result_t outcome;
    std::thread named([&] {
      outcome.result = SetThreadDescription(GetCurrentThread(), description.c_str());
      // Linux thread names hold at most 15 bytes and a terminator.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      outcome.linux_name = name;
      // The call hands over an allocated string, so it is copied first and then released with
      // LocalFree.
      PWSTR kept = nullptr;
      if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &kept))) {
        outcome.description = kept;
        LocalFree(kept);
      }
    });
    named.join();
    return outcome;
  }

  TEST(winsim_thread_description, linux_name_is_cut_to_15_bytes_never_refused) {
    struct case_t {
      std::u16string description;
      std::string linux_name;
    };

    // The first two names fit, the second with exactly 15 bytes. In the last case seven characters
    // take 14 bytes and an eighth would need 16, so the name ends at 14.
    const case_t cases[] = {
      {u"audio", "audio"},
      {u"exactly15-chars", "exactly15-chars"},
      {u"lumivane-video-encoder", "lumivane-video-"},
      // Nine two-byte characters: the cut falls before the character it would split.
      {u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.linux_name);
      auto outcome = name_new_thread(c.description);
      EXPECT_EQ(S_OK, outcome.result);
      EXPECT_EQ(c.linux_name, outcome.linux_name);
      // Only the Linux name is cut; the description comes back in full.
      EXPECT_EQ(c.description, outcome.description);
    }
  }

  TEST(winsim_thread_description, injected_failure_leaves_the_thread_unnamed) {
    // The failure is armed on the test's thread and met on the new one, so it is not tied to the
    // thread that armed it.
    winsim::fail_next("SetThreadDescription", static_cast<DWORD>(E_ACCESSDENIED));
    auto outcome = name_new_thread(u"refused");
    EXPECT_EQ(E_ACCESSDENIED, outcome.result);
    // A new Linux thread inherits its creator's name, so the name is not empty here and can only
    // be checked for not being the refused one.
    EXPECT_NE("refused", outcome.linux_name);
    EXPECT_EQ(u"", outcome.description);
  }

  TEST(winsim_thread_description, other_handles_are_refused) {
    EXPECT_EQ(E_HANDLE, SetThreadDescription(GetCurrentProcess(), u"x"));
    EXPECT_EQ(E_INVALIDARG, SetThreadDescription(GetCurrentThread(), nullptr));
  }

  TEST(winsim_current, ids_are_the_linux_ones) {
    EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
    DWORD other_thread_id = 0;
    std::thread other([&] {
      other_thread_id = GetCurrentThreadId();
    });
    other.join();
    // The variable started at zero, so this also shows that the other thread did store an id.
    EXPECT_NE(0u, other_thread_id);
    EXPECT_NE(GetCurrentThreadId(), other_thread_id);
  }

  TEST(winsim_sleep, waits_at_least_the_time_asked) {
    // The steady clock is used because a change of the system time cannot shorten or stretch the
    // measured wait.
    auto start = std::chrono::steady_clock::now();
    Sleep(5);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds {5});
    Sleep(0);
  }

  long long performance_counter() {
    LARGE_INTEGER ticks;
    EXPECT_TRUE(QueryPerformanceCounter(&ticks));
    return ticks.QuadPart;
  }

  TEST(winsim_clock, virtual_time_stands_still_until_advanced_or_slept_through) {
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    // Ten million ticks a second make one tick 100 ns. All the tick counts below are worked out
    // from this, so the test stops here if it differs.
    ASSERT_EQ(frequency.QuadPart, 10'000'000);

    winsim::clock::use_virtual(std::chrono::seconds {2});
    EXPECT_EQ(performance_counter(), 20'000'000);
    EXPECT_EQ(performance_counter(), 20'000'000) << "nothing moves virtual time but the test and sleeps";
    // 250 microseconds are 2,500 ticks of 100 ns, added to the 20,000,000 for the two seconds.
    winsim::clock::advance(std::chrono::microseconds {250});
    EXPECT_EQ(performance_counter(), 20'002'500);

    const auto before_sleep = std::chrono::steady_clock::now();
    // 60,000 ms are 600,000,000 ticks. The virtual clock has to move by exactly that while the
    // real one stays well below a minute.
    Sleep(60'000);
    EXPECT_LT(std::chrono::steady_clock::now() - before_sleep, std::chrono::seconds {30}) << "a virtual sleep does not wait";
    EXPECT_EQ(performance_counter(), 20'002'500 + 600'000'000);
    // The target of 1 s is already past: 2 s, 250 microseconds and 60 s add up to 62.00025 s,
    // which has to stay unchanged.
    winsim::clock::sleep_until(std::chrono::seconds {1});
    EXPECT_EQ(winsim::clock::now(), std::chrono::nanoseconds {62'000'250'000}) << "time never goes back";
    EXPECT_EQ(winsim::clock::steady_now().time_since_epoch(), std::chrono::nanoseconds {62'000'250'000});

    // The reset also returns to the real clock; without it, later tests in this process would go
    // on with virtual time.
    winsim::reset_all();
    EXPECT_FALSE(winsim::clock::is_virtual());
    const auto real = performance_counter();
    EXPECT_LE(real, performance_counter()) << "real time runs on";
  }

}  // namespace
