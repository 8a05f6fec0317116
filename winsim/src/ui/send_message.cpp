/**
 * @file winsim/src/ui/send_message.cpp
 * @brief SendMessageA across threads, PeekMessageA, registered window
 *        messages, RegisterClassExA and the small window calls the tray uses.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <strings.h>

#include "core/failures.h"
#include "ui/window_registry.h"

#include <errhandlingapi.h>
#include <winerror.h>
#include <winsim/messages.h>

using winsim::ui::registry;

namespace {
  // Carries messages between threads and supplies the smaller window calls. SendMessageA calls the
  // procedure directly for a window of its own thread; otherwise it queues a shared record and
  // sleeps until the owning thread has handled it in GetMessageA or PeekMessageA, or has abandoned
  // it. Window state sits behind the registry lock, whereas registered message numbers have their
  // own table and lock.
  constexpr DWORD error_class_does_not_exist = 1411;

  /// Registered message numbers by lower-cased name; they live as long as the process.
  struct registered_messages_t {
    std::mutex mutex;
    std::map<std::string, UINT> numbers;
    UINT next = 0xC100;
  };

  registered_messages_t &registered_messages() {
    static registered_messages_t messages;
    return messages;
  }

}  // namespace

extern "C" UINT WINAPI RegisterWindowMessageA(LPCSTR lpString) {
  if (!lpString || !*lpString) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name {lpString};
  // Lower-casing makes names case-insensitive: "Foo" and "FOO" get the same number. The unsigned
  // char parameter matters because tolower is undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  auto &messages = registered_messages();
  std::lock_guard lock {messages.mutex};
  // emplace leaves an existing entry alone, so a repeated name returns its old number and next
  // advances only for a new one. The first two names get 0xC100 and 0xC101.
  auto [entry, added] = messages.numbers.emplace(name, messages.next);
  if (added) {
    ++messages.next;
  }
  return entry->second;
}

extern "C" ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *lpWndClassEx) {
  if (!lpWndClassEx || lpWndClassEx->cbSize != sizeof(WNDCLASSEXA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (auto failure = winsim::core::take_failure("RegisterClassExA")) {
    SetLastError(failure);
    return 0;
  }
  WNDCLASSA plain {};
  plain.style = lpWndClassEx->style;
  plain.lpfnWndProc = lpWndClassEx->lpfnWndProc;
  plain.hInstance = lpWndClassEx->hInstance;
  plain.lpszClassName = lpWndClassEx->lpszClassName;
  // The remaining checks, for a missing name or procedure and for a duplicate class, happen in
  // RegisterClassA, which also looks for a failure under its own name.
  return RegisterClassA(&plain);
}

extern "C" BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
  auto &state = registry();
  std::lock_guard lock {state.mutex};
  // Windows of the class keep working, because each holds its own copy of the procedure and class
  // name.
  const auto removed = std::erase_if(state.classes, [lpClassName](const winsim::ui::window_class_t &window_class) {
    return lpClassName && strcasecmp(window_class.name.c_str(), lpClassName) == 0;
  });
  if (removed == 0) {
    SetLastError(error_class_does_not_exist);
    return FALSE;
  }
  return TRUE;
}

// Sends no paint message; the result only tells whether the handle is known.
extern "C" BOOL WINAPI UpdateWindow(HWND hWnd) {
  auto &state = registry();
  std::lock_guard lock {state.mutex};
  return winsim::ui::find_window(hWnd) ? TRUE : FALSE;
}

extern "C" LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto &state = registry();
  std::unique_lock lock {state.mutex};
  auto *window = winsim::ui::find_window(hWnd);
  if (!window) {
    SetLastError(winsim::messages::error_invalid_window_handle);
    return 0;
  }
  // Queuing here would deadlock: the thread would wait for a message that only it can deliver.
  if (window->thread_id == GetCurrentThreadId()) {
    const auto procedure = window->procedure;
    lock.unlock();
    return procedure(hWnd, Msg, wParam, lParam);
  }
  // Shared ownership keeps the record alive for the sender after the queue has dropped it, whether
  // delivered or abandoned.
  auto send = std::make_shared<winsim::ui::pending_send_t>();
  send->msg = winsim::ui::make_message(hWnd, Msg, wParam, lParam);
  // A window's thread made its queue before it made the window.
  auto &queue = *state.queues.at(window->thread_id);
  queue.sends.push_back(send);
  queue.wake.notify_all();
  // The wait releases the registry lock so that the receiver can run. All senders share this
  // condition, so each one checks its own done flag; an abandoned send leaves the result at 0.
  state.sends_done.wait(lock, [&send] {
    return send->done;
  });
  return send->result;
}

extern "C" BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = registry();
  std::unique_lock lock {state.mutex};
  auto &queue = winsim::ui::current_queue(lock);
  // Sends are delivered before the posted messages are searched, since their procedures may post
  // or remove messages and would invalidate an iterator found earlier.
  while (winsim::ui::deliver_pending_send(queue, lock)) {
  }
  auto posted = std::find_if(queue.posted.begin(), queue.posted.end(), [&](const MSG &msg) {
    return winsim::ui::passes_filter(msg, hWnd, wMsgFilterMin, wMsgFilterMax);
  });
  if (posted != queue.posted.end()) {
    *lpMsg = *posted;
    // Without PM_REMOVE the message stays queued and the next call can return it again.
    if (wRemoveMsg & PM_REMOVE) {
      queue.posted.erase(posted);
    }
    return TRUE;
  }
  // The quit is reported only to a caller that asks for no particular window, and only after the
  // matching posted messages.
  if (queue.quit_code && !hWnd) {
    *lpMsg = winsim::ui::make_message(nullptr, WM_QUIT, static_cast<WPARAM>(*queue.quit_code), 0);
    if (wRemoveMsg & PM_REMOVE) {
      queue.quit_code.reset();
    }
    return TRUE;
  }
  return FALSE;
}

extern "C" BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
  if (!lpPoint) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpPoint = {0, 0};
  return TRUE;
}

extern "C" BOOL WINAPI SetForegroundWindow(HWND hWnd) {
  auto &state = registry();
  std::lock_guard lock {state.mutex};
  return winsim::ui::find_window(hWnd) ? TRUE : FALSE;
}
