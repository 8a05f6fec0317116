/**
 * @file src/core/task_pool.cpp
 * @brief Taking, ordering and cancelling queued tasks.
 */
#include "src/core/task_pool.h"

#include <algorithm>

namespace task_pool_util {
  TaskPool::TaskPool(now_fn_t now):
      _now {std::move(now)} {
  }

  TaskPool::task_id_t TaskPool::insert_delayed(time_point_t due, task_t task) {
    std::lock_guard lock {_task_mutex};
    // Before the first task due strictly earlier: among equal due times the
    // newest sits nearest the back and so runs first.
    const auto place = std::find_if(_delayed.begin(), _delayed.end(), [due](const delayed_task_t &queued) {
      return queued.due < due;
    });
    const auto id = _next_id++;
    _delayed.insert(place, delayed_task_t {due, id, std::move(task)});
    return id;
  }

  void TaskPool::cancel(task_id_t task_id) {
    task_t cancelled;
    {
      std::lock_guard lock {_task_mutex};
      const auto queued = std::find_if(_delayed.begin(), _delayed.end(), [task_id](const delayed_task_t &delayed) {
        return delayed.id == task_id;
      });
      if (queued == _delayed.end()) {
        return;
      }
      cancelled = std::move(queued->task);
      _delayed.erase(queued);
    }
    // Destroyed outside the lock: what the task captured may itself queue or
    // cancel tasks when it goes.
  }

  TaskPool::task_t TaskPool::pop() {
    std::lock_guard lock {_task_mutex};
    if (!_immediate.empty()) {
      auto task = std::move(_immediate.front());
      _immediate.pop_front();
      return task;
    }
    if (!_delayed.empty() && _now() >= _delayed.back().due) {
      auto task = std::move(_delayed.back().task);
      _delayed.pop_back();
      return task;
    }
    return nullptr;
  }

  bool TaskPool::ready() {
    std::lock_guard lock {_task_mutex};
    return !_immediate.empty() || (!_delayed.empty() && _now() >= _delayed.back().due);
  }

  std::optional<TaskPool::time_point_t> TaskPool::next_due() {
    std::lock_guard lock {_task_mutex};
    if (_delayed.empty()) {
      return std::nullopt;
    }
    return _delayed.back().due;
  }

  TaskPool::time_point_t TaskPool::now() const {
    return _now();
  }

  void TaskPool::replace_time_source(now_fn_t now) {
    std::lock_guard lock {_task_mutex};
    _now = std::move(now);
  }
}  // namespace task_pool_util
