/**
 * @file src/platform/windows/system/precise_timer.cpp
 * @brief The high-resolution waitable timer and the performance counter.
 */
#include "src/platform/timers.h"

#include <mutex>

#include <windows.h>

#include "src/core/logging.h"

namespace platf {
  namespace {
    /** The longest sleep the pacing code has reason to ask for. */
    constexpr std::int64_t longest_sleep_ns = 5'000'000'000;

    // The counter's frequency is fixed while the system runs, so one query serves every caller,
    // and `call_once` holds concurrent first callers until the value is stored. It stays 0 if the
    // query fails, which `perf_counter_delta_ns` checks before dividing.
    std::int64_t performance_frequency() {
      static std::once_flag once;
      static std::int64_t frequency = 0;
      std::call_once(once, [] {
        LARGE_INTEGER value {};
        if (QueryPerformanceFrequency(&value)) {
          frequency = value.QuadPart;
        }
      });
      return frequency;
    }

    class win32_high_precision_timer: public high_precision_timer {
    public:
      win32_high_precision_timer();
      ~win32_high_precision_timer() override;
      // The object owns a raw handle that its destructor closes; a copy would close the same
      // handle a second time.
      win32_high_precision_timer(const win32_high_precision_timer &) = delete;
      win32_high_precision_timer &operator=(const win32_high_precision_timer &) = delete;

      void sleep_for(std::int64_t duration_ns) override;
      bool is_valid() const override;

    private:
      HANDLE timer = nullptr;
    };
  }  // namespace

  win32_high_precision_timer::win32_high_precision_timer() {
    timer = CreateWaitableTimerExA(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!timer) {
      // Systems before Windows 10 1803 have no high-resolution timers.
      timer = CreateWaitableTimerExA(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    // Failure does not throw: the handle stays null, `is_valid` reports it and `sleep_for` returns
    // at once with an error line.
    if (!timer) {
      BOOST_LOG(error) << "Unable to create high_precision_timer, CreateWaitableTimerEx() failed: " << GetLastError();
    }
  }

  win32_high_precision_timer::~win32_high_precision_timer() {
    if (timer) {
      CloseHandle(timer);
    }
  }

  // Blocks the calling thread. Use one object per sleeping thread, since arming the timer again
  // replaces the due time an earlier caller is still waiting for.
  void win32_high_precision_timer::sleep_for(std::int64_t duration_ns) {
    if (!timer) {
      BOOST_LOG(error) << "Attempting high_precision_timer::sleep_for() with uninitialized timer";
      return;
    }
    if (duration_ns < 0) {
      BOOST_LOG(error) << "Attempting high_precision_timer::sleep_for() with negative duration";
      return;
    }
    if (duration_ns > longest_sleep_ns) {
      BOOST_LOG(error) << "Attempting high_precision_timer::sleep_for() with unexpectedly large duration (>5s)";
      return;
    }
    LARGE_INTEGER due_time;
    // A negative due time is relative, in units of 100 ns: 1,000,050 ns becomes -10,000 and the
    // remainder is dropped. Below 100 ns the result is 0, an absolute time long past, so the wait
    // ends immediately.
    due_time.QuadPart = -(duration_ns / 100);
    SetWaitableTimer(timer, &due_time, 0, nullptr, nullptr, FALSE);
    WaitForSingleObject(timer, INFINITE);
  }

  bool win32_high_precision_timer::is_valid() const {
    return timer != nullptr;
  }

  std::unique_ptr<high_precision_timer> make_precise_timer() {
    return std::make_unique<win32_high_precision_timer>();
  }

  std::int64_t perf_counter() {
    LARGE_INTEGER counter {};
    return QueryPerformanceCounter(&counter) ? counter.QuadPart : 0;
  }

  std::int64_t perf_counter_delta_ns(std::int64_t a, std::int64_t b) {
    auto frequency = performance_frequency();
    if (frequency == 0) {
      return 0;
    }
    // The product is taken in floating point because 64-bit integers would overflow: at 10 MHz,
    // 1000 s is 10^10 ticks, and times 10^9 that exceeds the range. At that frequency 25 ticks
    // give 2500 ns; the result is negative when `a` is the earlier reading.
    return static_cast<std::int64_t>(static_cast<double>(a - b) * 1'000'000'000.0 / static_cast<double>(frequency));
  }
}  // namespace platf
