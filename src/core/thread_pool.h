/**
 * @file src/core/thread_pool.h
 * @brief Worker threads that run the tasks of a `task_pool_util::TaskPool`.
 */
#pragma once

#include "src/core/task_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace thread_pool_util {
  /**
   * @brief A task pool with its own worker threads.
   *
   * Workers sleep until a push or the earliest due time; there is no polling.
   * Lock order: the pool mutex, then the task mutex. Tasks run with neither
   * held, so a task may queue further tasks or cancel timers. With one worker
   * tasks run one at a time in the pool's order; more workers give no order
   * beyond that. Queue tasks through the `ThreadPool` itself: the
   * `TaskPool` members of the same name queue without waking a worker.
   */
  class ThreadPool: public task_pool_util::TaskPool {
  public:
    explicit ThreadPool(now_fn_t now = &std::chrono::steady_clock::now);

    /** Stops and joins the workers if still running; tasks still queued are destroyed unrun. */
    ~ThreadPool();

    /** Queues an immediate task and wakes one worker. */
    template <class Function, class... Args>
    auto push(Function &&function, Args &&...args) {
      std::lock_guard lock {_pool_mutex};
      auto future = TaskPool::push(std::forward<Function>(function), std::forward<Args>(args)...);
      _wake_up.notify_one();
      return future;
    }

    /** Queues a delayed task and wakes every worker, so a sleeper recomputes its deadline. */
    template <class Function, class Rep, class Period, class... Args>
    auto pushDelayed(Function &&function, std::chrono::duration<Rep, Period> delay, Args &&...args) {
      std::lock_guard lock {_pool_mutex};
      auto timer = TaskPool::pushDelayed(std::forward<Function>(function), delay, std::forward<Args>(args)...);
      _wake_up.notify_all();
      return timer;
    }

    /** Names the calling thread (the platform layer's thread naming). */
    using name_thread_fn_t = void (*)(const std::string &name);

    /**
     * @brief Starts `worker_count` workers, each first naming itself
     *        "TaskPool::worker" through `name_thread` when one is given.
     *        Call once, on a pool whose workers are not running: replacing a
     *        running worker terminates the process.
     */
    void start(int worker_count, name_thread_fn_t name_thread = nullptr);

    /**
     * @brief Asks the workers to end. Each first runs every immediate task
     *        and every delayed task already due; delayed tasks not yet due
     *        stay queued, never run, until the pool is destroyed.
     */
    void stop();

    /** Waits for every worker to end. */
    void join();

    /**
     * @brief For tests that drive the pool's tasks themselves on a clock of
     *        their own: replaces the pool's clock while no worker runs (a
     *        sleeping worker would wait on the steady clock for a due time
     *        on another).
     * @return false, changing nothing, while workers run.
     */
    bool set_time_source(now_fn_t now);

    /** True from `start` until `stop`: workers take the tasks pushed now. */
    bool running() const {
      return _running;
    }

  private:
    void worker_main();
    void sleep_until_work(std::unique_lock<std::mutex> &pool_lock);

    std::vector<std::thread> _workers;
    name_thread_fn_t _name_thread = nullptr;
    std::condition_variable _wake_up;
    std::mutex _pool_mutex;
    std::atomic<bool> _running {false};
  };
}  // namespace thread_pool_util
