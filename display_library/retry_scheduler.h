/**
 * @file display_library/retry_scheduler.h
 * @brief Serialises all access to one object and keeps one piece of work
 *        retried by a worker thread until the work says it is done.
 */
#pragma once

#include "display_library/logging.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace display_device {
  /** @brief Handed to scheduled work; `requestStop` ends the retries once the work returns. */
  class SchedulerStopToken {
  public:
    explicit SchedulerStopToken(std::function<void()> cleanup):
        cleanup_ {std::move(cleanup)} {}

    ~SchedulerStopToken() {
      if (stop_requested_ && cleanup_) {
        cleanup_();
      }
    }

    SchedulerStopToken(const SchedulerStopToken &) = delete;
    SchedulerStopToken &operator=(const SchedulerStopToken &) = delete;

    void requestStop() {
      stop_requested_ = true;
    }

    [[nodiscard]] bool stopRequested() const {
      return stop_requested_;
    }

  private:
    bool stop_requested_ {false};
    std::function<void()> cleanup_;
  };

  /** @brief When and how often scheduled work runs. */
  struct SchedulerOptions {
    enum class Execution : std::int32_t {
      immediate,  ///< first call at once, in the scheduling thread
      sleep_then_immediate,  ///< first call in the scheduling thread after the first duration
      scheduled  ///< first call by the worker after the first duration
    };

    std::vector<std::chrono::milliseconds> sleep_durations;  ///< the last one repeats
    Execution execution {Execution::immediate};
  };

  /**
   * @brief What a scheduler measures its waits on, and how its worker waits:
   *        the steady clock unless a test hands in a clock of its own.
   */
  class SchedulerClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~SchedulerClock() = default;

    [[nodiscard]] virtual time_point now() = 0;

    /**
     * @brief Block on `signal`, with `lock` held around every look at
     *        `woken`, until `woken` holds or this clock reaches `deadline`
     *        (`time_point::max()`: never).
     * @return `woken()` when the wait ends.
     */
    virtual bool waitUntil(std::condition_variable &signal, std::unique_lock<std::mutex> &lock, time_point deadline, const std::function<bool()> &woken) = 0;
  };

  /** @brief The steady clock, waited on in real time. */
  class SteadySchedulerClock: public SchedulerClock {
  public:
    [[nodiscard]] time_point now() override {
      return std::chrono::steady_clock::now();
    }

    bool waitUntil(std::condition_variable &signal, std::unique_lock<std::mutex> &lock, time_point deadline, const std::function<bool()> &woken) override {
      if (deadline == time_point::max()) {
        signal.wait(lock, woken);
        return true;
      }
      return signal.wait_until(lock, deadline, woken);
    }
  };

  template <typename Callable, typename T>
  concept ExecuteCallbackLike = std::invocable<Callable, T &, SchedulerStopToken &>;

  /**
   * @brief Owns the managed object; every callable runs with the one
   *        (non-recursive) lock held, so a callable must not call back into
   *        the same scheduler.
   */
  template <typename T>
  class RetryScheduler {
  public:
    /** @param clock What the waits between calls are measured on; null means the steady clock. */
    explicit RetryScheduler(std::unique_ptr<T> object, std::shared_ptr<SchedulerClock> clock = nullptr):
        object_ {std::move(object)},
        clock_ {clock ? std::move(clock) : std::make_shared<SteadySchedulerClock>()},
        worker_ {[this]() { run(); }} {}

    ~RetryScheduler() {
      {
        const std::scoped_lock lock {mutex_};
        wake_up_ = true;
        keep_alive_ = false;
      }
      wake_up_signal_.notify_one();
      worker_.join();
    }

    RetryScheduler(const RetryScheduler &) = delete;
    RetryScheduler &operator=(const RetryScheduler &) = delete;

    /**
     * @brief Replace the scheduled work; afterwards exactly the new work is
     *        scheduled, or nothing (it stopped or threw on its first call).
     * @throws std::logic_error for an empty callable or invalid durations.
     */
    void schedule(std::function<void(T &, SchedulerStopToken &)> callback, const SchedulerOptions &options) {
      if (!callback) {
        throw std::logic_error {"Empty callback function provided in RetryScheduler::schedule!"};
      }
      if (options.sleep_durations.empty()) {
        throw std::logic_error {"At least 1 sleep duration must be specified in RetryScheduler::schedule!"};
      }
      for (const auto &duration : options.sleep_durations) {
        if (duration.count() <= 0) {
          throw std::logic_error {"All of the durations specified in RetryScheduler::schedule must be larger than a 0!"};
        }
      }

      std::unique_lock lock {mutex_};
      SchedulerStopToken stop_token {[this]() { cancelAndWake(); }};
      auto durations {options.sleep_durations};
      try {
        using enum SchedulerOptions::Execution;
        if (options.execution == sleep_then_immediate) {
          const auto first {durations.front()};
          if (durations.size() > 1) {
            durations.erase(durations.begin());
          }
          std::this_thread::sleep_for(first);
        }
        if (options.execution != scheduled) {
          callback(*object_, stop_token);
        }
      } catch (const std::exception &error) {
        stop_token.requestStop();
        DD_LOG(error) << "Exception thrown in the RetryScheduler::schedule. Stopping scheduler. Error:\n" << error.what();
        return;
      }
      if (!stop_token.stopRequested()) {
        callback_ = std::move(callback);
        sleep_durations_ = std::move(durations);
        // Due from now, however late the worker looks at it.
        next_call_ = clock_->now() + takeSleepDuration();
        wake_up_ = true;
        wake_up_signal_.notify_one();
      }
    }

    /** @brief Call once with the managed object under the lock; `requestStop` cancels scheduled work. */
    template <typename Callable>
      requires ExecuteCallbackLike<Callable, T>
    auto execute(Callable &&callable) {
      const std::scoped_lock lock {mutex_};
      return executeImpl(std::forward<Callable>(callable));
    }

  private:
    template <typename Callable>
    auto executeImpl(Callable &&callable) {
      SchedulerStopToken stop_token {[this]() { cancelAndWake(); }};
      return std::forward<Callable>(callable)(*object_, stop_token);
    }

    /** With the lock held: drop the scheduled work and let the worker look again. */
    void cancelAndWake() {
      if (!callback_) {
        return;
      }
      stop();
      wake_up_ = true;
      wake_up_signal_.notify_one();
    }

    /** With the lock held: nothing scheduled any more. */
    void stop() {
      sleep_durations_.clear();
      callback_ = nullptr;
    }

    /** With the lock held: the wait before the next call; the last duration repeats. */
    std::chrono::milliseconds takeSleepDuration() {
      const auto duration {sleep_durations_.front()};
      if (sleep_durations_.size() > 1) {
        sleep_durations_.erase(sleep_durations_.begin());
      }
      return duration;
    }

    void run() {
      std::unique_lock lock {mutex_};
      while (keep_alive_) {
        wake_up_ = false;
        const auto deadline {callback_ ? next_call_ : SchedulerClock::time_point::max()};
        if (clock_->waitUntil(wake_up_signal_, lock, deadline, [this]() { return wake_up_; })) {
          continue;
        }
        try {
          SchedulerStopToken stop_token {[this]() { stop(); }};
          callback_(*object_, stop_token);
        } catch (const std::exception &error) {
          DD_LOG(error) << "Exception thrown in the RetryScheduler thread. Stopping scheduler. Error:\n" << error.what();
          stop();
        }
        if (callback_) {
          next_call_ = clock_->now() + takeSleepDuration();
        }
      }
    }

    std::unique_ptr<T> object_;
    std::shared_ptr<SchedulerClock> clock_;
    /** Scheduled work: set together with its durations and due time, or neither. */
    std::vector<std::chrono::milliseconds> sleep_durations_;
    SchedulerClock::time_point next_call_ {};
    std::function<void(T &, SchedulerStopToken &)> callback_;
    std::mutex mutex_;
    std::condition_variable wake_up_signal_;
    bool wake_up_ {false};
    bool keep_alive_ {true};
    std::thread worker_;
  };
}  // namespace display_device
