/**
 * @file src/core/task_pool.h
 * @brief The task containers behind the thread pool: immediate tasks, run
 *        first in first out, and delayed tasks, run by due time.
 *
 * `TaskPool` only keeps tasks; `thread_pool_util::ThreadPool` adds the
 * workers that take and run them.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace task_pool_util {
  /** A queued task. */
  class _ImplBase {
  public:
    virtual ~_ImplBase() = default;
    virtual void run() = 0;
  };

  /**
   * @brief A task over a packaged task: running it stores the callable's
   *        result or exception in the future; destroying it unrun makes the
   *        future report a broken promise.
   *
   * The callable lives here rather than in the packaged task's shared state,
   * so what it captured is released when the task is destroyed (run or
   * cancelled), even while somebody still holds the future.
   */
  template <class R, class Function>
  class _Impl: public _ImplBase {
  public:
    explicit _Impl(Function function):
        _function {std::move(function)} {
    }

    _Impl(const _Impl &) = delete;
    _Impl &operator=(const _Impl &) = delete;

    std::future<R> get_future() {
      return _task.get_future();
    }

    void run() override {
      _task();
    }

  private:
    Function _function;
    std::packaged_task<R()> _task {[this]() -> R {
      return std::invoke(std::move(_function));
    }};
  };

  /**
   * @brief Immediate tasks, first in first out, and delayed tasks ordered by
   *        due time on the monotonic clock.
   *
   * Every member may be called from any thread; one task mutex guards both
   * containers. The callable and its arguments are copied (or moved) into the
   * task when it is queued, and it is invoked with them as rvalues.
   */
  class TaskPool {
  public:
    using time_point_t = std::chrono::steady_clock::time_point;
    /** Source of the current monotonic time: the steady clock, or a test's own clock. */
    using now_fn_t = std::function<time_point_t()>;
    using task_t = std::unique_ptr<_ImplBase>;

    /**
     * @brief Identity of a queued delayed task, opaque to callers.
     *
     * Ids are handed out in increasing order and never reused, so cancelling
     * the id of a task that has already run can never hit a later task. The
     * values 0 and 1 never name a task; callers may use them as "none".
     */
    using task_id_t = std::uint64_t;

    /** What queuing a delayed task gives: its id and its future. */
    template <class R>
    struct timer_task_t {
      task_id_t task_id;
      std::future<R> future;
    };

    template <class Function, class... Args>
    using result_t = std::invoke_result_t<std::decay_t<Function>, std::decay_t<Args>...>;

    explicit TaskPool(now_fn_t now = &std::chrono::steady_clock::now);
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;

    /** Appends a task to the immediate queue; returns its future. */
    template <class Function, class... Args>
    std::future<result_t<Function, Args...>> push(Function &&function, Args &&...args) {
      auto [task, future] = make_task(std::forward<Function>(function), std::forward<Args>(args)...);
      std::lock_guard lock {_task_mutex};
      _immediate.push_back(std::move(task));
      return std::move(future);
    }

    /**
     * @brief Queues a task due `delay` from now (the delay truncated to
     *        nanoseconds; zero or negative means due at once).
     *
     * Among tasks due at the same time, the one queued last runs first.
     */
    template <class Function, class Rep, class Period, class... Args>
    timer_task_t<result_t<Function, Args...>> pushDelayed(Function &&function, std::chrono::duration<Rep, Period> delay, Args &&...args) {
      const auto due = _now() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
      auto [task, future] = make_task(std::forward<Function>(function), std::forward<Args>(args)...);
      return {insert_delayed(due, std::move(task)), std::move(future)};
    }

    /**
     * @brief Removes the delayed task with this id and destroys it, so its
     *        future reports a broken promise. An id that is not queued (already
     *        run or cancelled, or 0 or 1) is ignored.
     */
    void cancel(task_id_t task_id);

    /**
     * @brief Takes the next task to run: the oldest immediate task, else the
     *        earliest delayed task when it is due.
     * @return nullptr when nothing can run now.
     */
    task_t pop();

    /** True when `pop` would return a task now. */
    bool ready();

    /** Due time of the earliest delayed task; none when no task is delayed. */
    std::optional<time_point_t> next_due();

    /** The current time on this pool's clock. */
    time_point_t now() const;

  protected:
    /**
     * @brief Replaces the pool's clock. Due times already queued stay as
     *        they are, measured on the new clock.
     */
    void replace_time_source(now_fn_t now);

  private:
    struct delayed_task_t {
      time_point_t due;
      task_id_t id;
      task_t task;
    };

    template <class Function, class... Args>
    static std::pair<task_t, std::future<result_t<Function, Args...>>> make_task(Function &&function, Args &&...args) {
      using R = result_t<Function, Args...>;
      auto bound = [function = std::forward<Function>(function), ... args = std::forward<Args>(args)]() mutable -> R {
        return std::invoke(std::move(function), std::move(args)...);
      };
      auto task = std::make_unique<_Impl<R, decltype(bound)>>(std::move(bound));
      auto future = task->get_future();
      return {std::move(task), std::move(future)};
    }

    task_id_t insert_delayed(time_point_t due, task_t task);

    std::deque<task_t> _immediate;
    /** Sorted by due time, latest first, so the earliest-due task is at the back. */
    std::vector<delayed_task_t> _delayed;
    std::mutex _task_mutex;
    task_id_t _next_id = 2;
    now_fn_t _now;
  };
}  // namespace task_pool_util
