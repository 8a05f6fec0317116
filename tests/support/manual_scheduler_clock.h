/**
 * @file tests/support/manual_scheduler_clock.h
 * @brief A clock for the display library's retry schedulers that moves only
 *        when the test advances it, and lets the test wait until the
 *        schedulers' workers have done what came due.
 *
 * Linux only: a worker that has ended is recognised by its entry in
 * /proc/self/task going away.
 */
#pragma once

#include "display_library/retry_scheduler.h"
#include "tests/support/thread_state.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {
  class ManualSchedulerClock: public display_device::SchedulerClock {
  public:
    [[nodiscard]] time_point now() override {
      const std::scoped_lock lock {mutex_};
      return now_;
    }

    bool waitUntil(std::condition_variable &signal, std::unique_lock<std::mutex> &lock, time_point deadline, const std::function<bool()> &woken) override {
      const auto thread {current_thread_id()};
      setWaiter(thread, {&signal, lock.mutex(), &woken, deadline, true});
      signal.wait(lock, [&]() { return woken() || now() >= deadline; });
      setWaiter(thread, {&signal, lock.mutex(), nullptr, deadline, false});
      return woken();
    }

    /**
     * @brief Move the clock forward by `step` (0: only settle), then wait
     *        until every worker that has waited on this clock waits again
     *        for something not yet due and has not been woken, or has ended:
     *        the work that came due has run, and so has the work a wake-up
     *        made due. The schedulers must outlive the call.
     * @return false when the workers are still busy after 10 seconds.
     */
    bool advance(std::chrono::nanoseconds step) {
      std::vector<waiter_t> to_wake;
      {
        const std::scoped_lock lock {mutex_};
        now_ += step;
        for (const auto &[thread, waiter] : waiters_) {
          if (waiter.waiting && waiter.deadline <= now_) {
            to_wake.push_back(waiter);
          }
        }
      }
      // Under the waiter's own lock, so that a worker between its look at
      // the time and its sleep cannot miss the notification.
      for (const auto &waiter : to_wake) {
        const std::scoped_lock lock {*waiter.mutex};
        waiter.signal->notify_all();
      }
      return awaitChange([this]() { return settled(); });
    }

    /**
     * @brief Wait until `count` live workers have begun to wait on this
     *        clock, so that `advance` knows of them.
     * @return false when they have not within 10 seconds.
     */
    bool awaitWorkers(std::size_t count) {
      return awaitChange([&]() {
        const std::scoped_lock lock {mutex_};
        forgetEndedWorkers();
        return waiters_.size() >= count;
      });
    }

  private:
    struct waiter_t {
      std::condition_variable *signal;
      std::mutex *mutex;
      const std::function<bool()> *woken;  ///< valid while `waiting`, under `mutex`
      time_point deadline;
      bool waiting;
      std::uint64_t wait_number {0};
    };

    void setWaiter(pid_t thread, waiter_t waiter) {
      const std::scoped_lock lock {mutex_};
      waiter.wait_number = ++waits_;
      waiters_[thread] = waiter;
      changed_.notify_all();
    }

    /** True once `done` holds; false when it does not within 10 seconds. */
    template <typename Predicate>
    bool awaitChange(Predicate done) {
      const auto give_up {std::chrono::steady_clock::now() + std::chrono::seconds {10}};
      while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
          return false;
        }
        // Waiters report each change; a worker that ends or is woken by its
        // scheduler reports nothing, so the look is repeated now and then.
        std::unique_lock lock {mutex_};
        changed_.wait_for(lock, std::chrono::milliseconds {1});
      }
      return true;
    }

    /** With `mutex_` held. */
    void forgetEndedWorkers() {
      std::erase_if(waiters_, [](const auto &waiter) {
        return !std::filesystem::exists("/proc/self/task/" + std::to_string(waiter.first));
      });
    }

    /** Every worker waits for something not yet due, and nothing has woken it. */
    bool settled() {
      std::map<pid_t, waiter_t> seen;
      {
        const std::scoped_lock lock {mutex_};
        forgetEndedWorkers();
        seen = waiters_;
      }
      for (const auto &[thread, waiter] : seen) {
        if (!waiter.waiting) {
          return false;
        }
        // The worker's lock first, as the worker takes them: while it is
        // held, a worker still in that wait stays there, and its wake-up
        // flag can be read.
        const std::scoped_lock worker_lock {*waiter.mutex};
        const std::scoped_lock lock {mutex_};
        const auto &current {waiters_.at(thread)};
        if (current.wait_number != waiter.wait_number || current.deadline <= now_ || (*current.woken)()) {
          return false;
        }
      }
      return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    time_point now_ {std::chrono::hours {1}};
    std::uint64_t waits_ {0};
    std::map<pid_t, waiter_t> waiters_;
  };
}  // namespace test_support
