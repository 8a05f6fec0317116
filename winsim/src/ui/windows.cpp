/**
 * @file winsim/src/ui/windows.cpp
 * @brief Window classes, window creation and destruction, and the default
 *        window procedure.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <strings.h>
#include <utility>

#include "core/failures.h"
#include "ui/window_registry.h"

#include <errhandlingapi.h>
#include <winerror.h>
#include <winsim/messages.h>

using winsim::ui::registry;

namespace {
  // Implements the life of a window: class registration, creation, showing, destruction and the
  // default procedure. CreateWindowExA looks up a class, records the window with its own copy of
  // the procedure, then sends the creation messages; DestroyWindow sends the closing ones and
  // clears what is still queued. Classes and windows live in the shared registry, whose mutex is
  // not recursive, so it is released before a procedure runs.
  bool is_atom(LPCSTR class_name) {
    return reinterpret_cast<std::uintptr_t>(class_name) < 0x10000;
  }

  bool names_class(const winsim::ui::window_class_t &window_class, LPCSTR class_name) {
    // An atom travels as a small pointer value and must not be dereferenced: 0xC001 is compared
    // with the class's atom, while a real address is compared as text without regard to case.
    if (is_atom(class_name)) {
      return window_class.atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(class_name));
    }
    return strcasecmp(window_class.name.c_str(), class_name) == 0;
  }

  // Call with the registry locked. The result points into the class vector and is good only until
  // that vector changes.
  const winsim::ui::window_class_t *find_class(LPCSTR class_name) {
    auto &classes = registry().classes;
    auto found = std::find_if(classes.begin(), classes.end(), [class_name](const auto &window_class) {
      return names_class(window_class, class_name);
    });
    return found == classes.end() ? nullptr : &*found;
  }

  /// Removes a window that its procedure refused during creation.
  void forget_window(HWND window) {
    auto &state = registry();
    std::lock_guard lock {state.mutex};
    state.windows.erase(window);
  }
}  // namespace

extern "C" ATOM WINAPI RegisterClassA(const WNDCLASSA *lpWndClass) {
  if (!lpWndClass || !lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (auto failure = winsim::core::take_failure("RegisterClassA")) {
    SetLastError(failure);
    return 0;
  }
  auto &state = registry();
  std::lock_guard lock {state.mutex};
  // The check and the insertion share one lock, so two threads cannot both register the same name.
  if (find_class(lpWndClass->lpszClassName)) {
    SetLastError(winsim::messages::error_class_already_exists);
    return 0;
  }
  const auto atom = state.next_atom++;
  state.classes.push_back({lpWndClass->lpszClassName, atom, lpWndClass->lpfnWndProc});
  return atom;
}

extern "C" HWND WINAPI CreateWindowExA(
  DWORD dwExStyle,
  LPCSTR lpClassName,
  LPCSTR lpWindowName,
  DWORD dwStyle,
  int X,
  int Y,
  int nWidth,
  int nHeight,
  HWND hWndParent,
  HMENU hMenu,
  HINSTANCE hInstance,
  LPVOID lpParam
) {
  if (auto failure = winsim::core::take_failure("CreateWindowExA")) {
    SetLastError(failure);
    return nullptr;
  }
  auto &state = registry();
  std::unique_lock lock {state.mutex};
  if (!lpClassName) {
    SetLastError(winsim::messages::error_cannot_find_window_class);
    return nullptr;
  }
  const auto *window_class = find_class(lpClassName);
  if (!window_class) {
    SetLastError(winsim::messages::error_cannot_find_window_class);
    return nullptr;
  }
  if (hWndParent && !winsim::ui::find_window(hWndParent)) {
    SetLastError(winsim::messages::error_invalid_window_handle);
    return nullptr;
  }
  // The queue must exist before the window is in the table, because senders look it up with at(),
  // which throws when there is none.
  winsim::ui::current_queue(lock);
  const auto handle = reinterpret_cast<HWND>(state.next_handle);
  state.next_handle += 0x10;
  const auto procedure = window_class->procedure;
  // The class table may grow once the lock is released: keep a copy of the name.
  const std::string class_name = window_class->name;
  // Recorded before the first message, so the procedure can already use the handle in other window
  // calls.
  state.windows.emplace(handle, winsim::ui::window_t {
    handle,
    class_name,
    lpWindowName ? lpWindowName : "",
    procedure,
    dwStyle,
    dwExStyle,
    (dwStyle & WS_VISIBLE) != 0,
    GetCurrentThreadId(),
    hWndParent,
  });
  // The fields run height, width, y, x, the reverse of the parameters. The structure lives on this
  // stack frame, so a procedure must not keep its address beyond the creation messages.
  CREATESTRUCTA creation {
    lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X,
    static_cast<LONG>(dwStyle), lpWindowName, class_name.c_str(), dwExStyle,
  };
  lock.unlock();

  const auto creation_address = reinterpret_cast<LPARAM>(&creation);
  // A zero answer refuses the window, which then gets WM_NCDESTROY but no WM_DESTROY.
  if (!procedure(handle, WM_NCCREATE, 0, creation_address)) {
    procedure(handle, WM_NCDESTROY, 0, 0);
    forget_window(handle);
    return nullptr;
  }
  // Here only -1 refuses; the 0 that DefWindowProcA returns lets creation go on. A refusal takes
  // the full DestroyWindow path.
  if (procedure(handle, WM_CREATE, 0, creation_address) == -1) {
    DestroyWindow(handle);
    return nullptr;
  }
  return handle;
}

extern "C" BOOL WINAPI DestroyWindow(HWND hWnd) {
  auto &state = registry();
  WNDPROC procedure;
  {
    std::lock_guard lock {state.mutex};
    auto *window = winsim::ui::find_window(hWnd);
    if (!window) {
      SetLastError(winsim::messages::error_invalid_window_handle);
      return FALSE;
    }
    // Only the owning thread may destroy a window, which also makes current_queue below the
    // window's own queue.
    if (window->thread_id != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    window->visible = false;
    procedure = window->procedure;
  }
  // The window is still in the table during both messages, so the procedure can use its handle.
  procedure(hWnd, WM_DESTROY, 0, 0);
  procedure(hWnd, WM_NCDESTROY, 0, 0);

  std::unique_lock lock {state.mutex};
  state.windows.erase(hWnd);
  auto &queue = winsim::ui::current_queue(lock);
  // Purged after the procedure has run, so messages it posted to the dying window go too.
  std::erase_if(queue.posted, [hWnd](const MSG &msg) {
    return msg.hwnd == hWnd;
  });
  std::erase_if(queue.sent, [hWnd](const MSG &msg) {
    return msg.hwnd == hWnd;
  });
  // Senders blocked on this window wake with result 0 instead of waiting forever.
  winsim::ui::abandon_sends(queue, hWnd);
  return TRUE;
}

extern "C" BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  auto &state = registry();
  std::lock_guard lock {state.mutex};
  auto *window = winsim::ui::find_window(hWnd);
  if (!window) {
    SetLastError(winsim::messages::error_invalid_window_handle);
    return FALSE;
  }
  // Returns the visibility before the call: showing a hidden window gives FALSE, and hiding it
  // afterwards gives TRUE. Any command other than SW_HIDE makes it visible.
  return std::exchange(window->visible, nCmdShow != SW_HIDE) ? TRUE : FALSE;
}

extern "C" LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  switch (Msg) {
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    // TRUE lets creation continue and agrees to the end of the session.
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
      return TRUE;
    default:
      return 0;
  }
}
