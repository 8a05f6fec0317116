/**
 * @file src/core/thread_pool.cpp
 * @brief The worker loop of the thread pool, its start and its stop.
 */
#include "src/core/thread_pool.h"

namespace thread_pool_util {
  ThreadPool::ThreadPool(now_fn_t now):
      TaskPool {std::move(now)} {
  }

  ThreadPool::~ThreadPool() {
    if (_running) {
      stop();
      join();
    }
  }

  void ThreadPool::start(int worker_count, name_thread_fn_t name_thread) {
    {
      std::lock_guard lock {_pool_mutex};
      _running = true;
    }
    _name_thread = name_thread;
    _workers.resize(worker_count);
    for (auto &worker : _workers) {
      // Replacing a thread that is still joinable terminates the process.
      worker = std::thread {&ThreadPool::worker_main, this};
    }
  }

  void ThreadPool::stop() {
    std::lock_guard lock {_pool_mutex};
    _running = false;
    _wake_up.notify_all();
  }

  void ThreadPool::join() {
    for (auto &worker : _workers) {
      if (worker.joinable()) {
        worker.join();
      }
    }
  }

  bool ThreadPool::set_time_source(now_fn_t now) {
    std::lock_guard lock {_pool_mutex};
    if (_running) {
      return false;
    }
    replace_time_source(std::move(now));
    return true;
  }

  void ThreadPool::worker_main() {
    if (_name_thread) {
      _name_thread("TaskPool::worker");
    }
    while (_running) {
      if (auto task = pop()) {
        task->run();
        continue;
      }
      // Pushes happen under the pool mutex, so checking again under it before
      // sleeping cannot miss a task queued in between.
      std::unique_lock pool_lock {_pool_mutex};
      if (ready()) {
        continue;
      }
      if (!_running) {
        break;
      }
      sleep_until_work(pool_lock);
    }
    // Stopping: finish what can run now; delayed tasks not yet due stay queued.
    while (auto task = pop()) {
      task->run();
    }
  }

  void ThreadPool::sleep_until_work(std::unique_lock<std::mutex> &pool_lock) {
    const auto due = next_due();
    if (!due) {
      _wake_up.wait(pool_lock);
      return;
    }
    _wake_up.wait_for(pool_lock, *due - now());
  }
}  // namespace thread_pool_util
