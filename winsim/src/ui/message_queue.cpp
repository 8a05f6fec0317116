/**
 * @file winsim/src/ui/message_queue.cpp
 * @brief Posting, waiting for and dispatching window messages.
 */
#include <algorithm>

#include "ui/window_registry.h"

#include <errhandlingapi.h>
#include <winerror.h>
#include <winsim/messages.h>

using winsim::ui::registry;

namespace winsim::ui {
  // Runs the receiving side of the message model: GetMessageA blocks on the calling thread's
  // queue, and DispatchMessageA passes a retrieved message to its window procedure. PostMessageA
  // and PostQuitMessage fill the queues and signal the wake condition that GetMessageA sleeps on.
  // All of them reach the queues under the registry lock, which is released around each procedure
  // call.
  bool passes_filter(const MSG &msg, HWND window, UINT filter_min, UINT filter_max) {
    // Thread messages carry a null window, so asking for a particular window leaves them in the
    // queue.
    if (window && msg.hwnd != window) {
      return false;
    }
    if (filter_min == 0 && filter_max == 0) {
      return true;
    }
    return msg.message >= filter_min && msg.message <= filter_max;
  }
}  // namespace winsim::ui

namespace {
  using winsim::ui::passes_filter;

  /// Hands one sent message to its window procedure with the lock released.
  void deliver_sent(const MSG &msg, std::unique_lock<std::mutex> &lock) {
    auto *window = winsim::ui::find_window(msg.hwnd);
    if (!window) {
      return;
    }
    // Copied while locked, since the window entry may be erased once the lock is released.
    const auto procedure = window->procedure;
    lock.unlock();
    procedure(msg.hwnd, msg.message, msg.wParam, msg.lParam);
    lock.lock();
  }
}  // namespace

extern "C" BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // Failure is -1 and not FALSE, because FALSE tells the caller that WM_QUIT arrived.
    return -1;
  }
  auto &state = registry();
  std::unique_lock lock {state.mutex};
  if (hWnd) {
    auto *window = winsim::ui::find_window(hWnd);
    if (!window || window->thread_id != GetCurrentThreadId()) {
      SetLastError(winsim::messages::error_invalid_window_handle);
      return -1;
    }
  }
  auto &queue = winsim::ui::current_queue(lock);
  // Order of service: sends from other threads, system messages, matching posted messages, then
  // the quit code. After each delivery the loop starts over, because the procedure ran unlocked
  // and may have changed the queues.
  for (;;) {
    if (winsim::ui::deliver_pending_send(queue, lock)) {
      continue;
    }
    if (!queue.sent.empty()) {
      const auto msg = queue.sent.front();
      queue.sent.pop_front();
      deliver_sent(msg, lock);
      continue;
    }
    auto posted = std::find_if(queue.posted.begin(), queue.posted.end(), [&](const MSG &msg) {
      return passes_filter(msg, hWnd, wMsgFilterMin, wMsgFilterMax);
    });
    if (posted != queue.posted.end()) {
      *lpMsg = *posted;
      queue.posted.erase(posted);
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    }
    // Reached only when no posted message matches, so messages posted before or after
    // PostQuitMessage come out first. The filter does not hold the quit back.
    if (queue.quit_code) {
      *lpMsg = winsim::ui::make_message(nullptr, WM_QUIT, static_cast<WPARAM>(*queue.quit_code), 0);
      queue.quit_code.reset();
      return FALSE;
    }
    // Waiting releases the lock so that other threads can post; a spurious wakeup merely repeats
    // the checks.
    queue.wake.wait(lock);
  }
}

extern "C" BOOL WINAPI TranslateMessage(const MSG *) {
  return FALSE;
}

extern "C" LRESULT WINAPI DispatchMessageA(const MSG *lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) {
    return 0;
  }
  auto &state = registry();
  std::unique_lock lock {state.mutex};
  auto *window = winsim::ui::find_window(lpMsg->hwnd);
  if (!window) {
    SetLastError(winsim::messages::error_invalid_window_handle);
    return 0;
  }
  const auto procedure = window->procedure;
  lock.unlock();
  return procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

extern "C" BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto &state = registry();
  std::unique_lock lock {state.mutex};
  // Without a window the message goes to the calling thread's own queue.
  if (!hWnd) {
    auto &queue = winsim::ui::current_queue(lock);
    queue.posted.push_back(winsim::ui::make_message(nullptr, Msg, wParam, lParam));
    queue.wake.notify_all();
    return TRUE;
  }
  auto *window = winsim::ui::find_window(hWnd);
  if (!window) {
    SetLastError(winsim::messages::error_invalid_window_handle);
    return FALSE;
  }
  // A window's thread made its queue before it made the window.
  auto &queue = *state.queues.at(window->thread_id);
  queue.posted.push_back(winsim::ui::make_message(hWnd, Msg, wParam, lParam));
  queue.wake.notify_all();
  return TRUE;
}

extern "C" void WINAPI PostQuitMessage(int nExitCode) {
  auto &state = registry();
  std::unique_lock lock {state.mutex};
  auto &queue = winsim::ui::current_queue(lock);
  // A second call before the quit is retrieved overwrites the first exit code.
  queue.quit_code = nExitCode;
  queue.wake.notify_all();
}
