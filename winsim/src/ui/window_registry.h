/**
 * @file winsim/src/ui/window_registry.h
 * @brief The process-wide state of the window model: classes, windows and
 *        the message queue of each thread, all behind one lock.
 *
 * Window procedures are always called with the lock released, so a
 * procedure may call any window function.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <winuser.h>

namespace winsim::ui {

  struct window_class_t {
    std::string name;
    ATOM atom;
    WNDPROC procedure;
  };

  struct window_t {
    HWND handle;
    std::string class_name;
    std::string title;
    WNDPROC procedure;
    DWORD style;
    DWORD ex_style;
    bool visible;
    DWORD thread_id;
    HWND parent;
  };

  /// A message sent from another thread, whose sender waits for the result.
  struct pending_send_t {
    MSG msg;
    bool done = false;
    LRESULT result = 0;
  };

  /// One thread's messages.
  struct queue_t {
    /// Messages other threads sent with SendMessageA, oldest first.
    std::deque<std::shared_ptr<pending_send_t>> sends;
    std::deque<MSG> posted;
    /// Messages the system sent; handed to their procedures inside GetMessageA.
    std::deque<MSG> sent;
    /// Set by PostQuitMessage.
    std::optional<int> quit_code;
    std::condition_variable wake;
  };

  struct registry_t {
    std::mutex mutex;
    std::vector<window_class_t> classes;
    /// By handle value; handles are handed out in increasing order, so this is
    /// also creation order.
    std::map<HWND, window_t> windows;
    std::map<DWORD, std::shared_ptr<queue_t>> queues;
    ATOM next_atom = 0xC000;
    ULONG_PTR next_handle = 0x10000;
    /// Wakes the senders of SendMessageA when their message was handled or abandoned.
    std::condition_variable sends_done;

    registry_t();
  };

  registry_t &registry();

  /// The calling thread's queue, made on first use; the thread's end removes
  /// it together with the thread's windows. Call with the registry locked.
  queue_t &current_queue(std::unique_lock<std::mutex> &lock);

  /// The window behind a handle, or nullptr. Call with the registry locked.
  window_t *find_window(HWND handle);

  /// Hands the oldest message another thread sent to its procedure (lock
  /// released meanwhile) and wakes its sender; false when none waits.
  bool deliver_pending_send(queue_t &queue, std::unique_lock<std::mutex> &lock);

  /// Completes with 0 the sends waiting in `queue` for `window`, or for any
  /// window when it is null, so that no sender waits for a window that is gone.
  void abandon_sends(queue_t &queue, HWND window);

  /// Whether a posted message is for `window` (any, when null) and within
  /// the filter bounds (any message, when both are 0).
  bool passes_filter(const MSG &msg, HWND window, UINT filter_min, UINT filter_max);

  /// A message as the queue hands it out: stamped with the current time.
  MSG make_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace winsim::ui
