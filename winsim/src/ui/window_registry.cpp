/**
 * @file winsim/src/ui/window_registry.cpp
 * @brief The window model's state and the end of a thread's windows.
 */
#include "ui/window_registry.h"

#include <chrono>
#include <iterator>

#include "core/failures.h"

namespace winsim::ui {
  namespace {
    /// Removes the thread's queue and windows when the thread ends, as
    /// Windows destroys the windows of a thread that exits. No window
    /// procedure runs: the thread is gone.
    class thread_cleanup_t {
    public:
      explicit thread_cleanup_t(DWORD thread_id):
          _thread_id {thread_id} {
      }

      ~thread_cleanup_t() {
        auto &state = registry();
        std::lock_guard lock {state.mutex};
        if (auto queue = state.queues.find(_thread_id); queue != state.queues.end()) {
          abandon_sends(*queue->second, nullptr);
        }
        state.queues.erase(_thread_id);
        std::erase_if(state.windows, [this](const auto &entry) {
          return entry.second.thread_id == _thread_id;
        });
      }

    private:
      DWORD _thread_id;
    };

    /// Forgets every window class, as a new process starts without them, so
    /// a test can register a class that an earlier test registered. Windows
    /// that still exist keep working.
    void forget_window_classes() {
      auto &state = registry();
      std::lock_guard lock {state.mutex};
      state.classes.clear();
    }
  }  // namespace

  registry_t::registry_t() {
    core::register_reset(forget_window_classes);
  }

  registry_t &registry() {
    static registry_t state;
    return state;
  }

  queue_t &current_queue(std::unique_lock<std::mutex> &lock) {
    auto &state = registry();
    const auto thread_id = GetCurrentThreadId();
    auto &queue = state.queues[thread_id];
    if (!queue) {
      queue = std::make_shared<queue_t>();
      // The cleanup locks the registry, so it must not be built under the lock.
      lock.unlock();
      thread_local thread_cleanup_t cleanup {thread_id};
      lock.lock();
    }
    return *state.queues.at(thread_id);
  }

  window_t *find_window(HWND handle) {
    auto &windows = registry().windows;
    auto window = windows.find(handle);
    return window == windows.end() ? nullptr : &window->second;
  }

  bool deliver_pending_send(queue_t &queue, std::unique_lock<std::mutex> &lock) {
    if (queue.sends.empty()) {
      return false;
    }
    auto send = queue.sends.front();
    queue.sends.pop_front();
    LRESULT result = 0;
    if (auto *window = find_window(send->msg.hwnd)) {
      const auto procedure = window->procedure;
      lock.unlock();
      result = procedure(send->msg.hwnd, send->msg.message, send->msg.wParam, send->msg.lParam);
      lock.lock();
    }
    send->result = result;
    send->done = true;
    registry().sends_done.notify_all();
    return true;
  }

  void abandon_sends(queue_t &queue, HWND window) {
    std::erase_if(queue.sends, [window](const std::shared_ptr<pending_send_t> &send) {
      if (window && send->msg.hwnd != window) {
        return false;
      }
      send->done = true;
      return true;
    });
    registry().sends_done.notify_all();
  }

  MSG make_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto uptime = std::chrono::steady_clock::now().time_since_epoch();
    MSG msg {};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count());
    return msg;
  }
}  // namespace winsim::ui
