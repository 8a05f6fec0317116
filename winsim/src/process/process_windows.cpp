/**
 * @file winsim/src/process/process_windows.cpp
 * @brief Enumerating top-level windows, the host's and the console windows
 *        of started processes, and notifying them.
 *
 * A started process's console window has a handle derived from its process
 * id; closing it sends the process SIGTERM.
 */
#include <csignal>
#include <cstdint>
#include <unistd.h>
#include <vector>

#include <errhandlingapi.h>
#include <winerror.h>
#include <winuser.h>

#include "process/model.h"
#include "process/process_table.h"
#include "ui/window_registry.h"

namespace winsim::process {
  namespace {
    /// Console window handles: far above the handles of the host's own windows.
    constexpr std::uintptr_t console_window_base = 0x40000000;
    constexpr std::uintptr_t console_window_step = 0x10;
    constexpr std::uintptr_t console_window_end = console_window_base + console_window_step * (std::uintptr_t {1} << 22);

    HWND console_window_of(pid_t pid) {
      return reinterpret_cast<HWND>(console_window_base + console_window_step * static_cast<std::uintptr_t>(pid));
    }

    /// The process of a console window handle, or 0 for another handle.
    pid_t process_of_console_window(HWND window) {
      const auto value = reinterpret_cast<std::uintptr_t>(window);
      if (value < console_window_base || value >= console_window_end || (value - console_window_base) % console_window_step) {
        return 0;
      }
      return static_cast<pid_t>((value - console_window_base) / console_window_step);
    }

    std::vector<HWND> host_top_level_windows() {
      auto &state = ui::registry();
      std::lock_guard lock {state.mutex};
      std::vector<HWND> windows;
      for (const auto &[handle, window] : state.windows) {
        if (!window.parent) {
          windows.push_back(handle);
        }
      }
      return windows;
    }

    /// The thread of a host window, or 0 when it is none.
    DWORD host_window_thread(HWND handle) {
      auto &state = ui::registry();
      std::lock_guard lock {state.mutex};
      const auto *window = ui::find_window(handle);
      return window ? window->thread_id : 0;
    }

    BOOL notify_host_window(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
      auto &state = ui::registry();
      std::lock_guard lock {state.mutex};
      const auto *window = ui::find_window(handle);
      if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      auto &queue = *state.queues.at(window->thread_id);
      queue.sent.push_back(ui::make_message(handle, message, wParam, lParam));
      queue.wake.notify_all();
      return TRUE;
    }
  }  // namespace
}  // namespace winsim::process

using namespace winsim::process;

extern "C" BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (!lpEnumFunc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto windows = host_top_level_windows();
  for (auto pid : windowed_processes()) {
    windows.push_back(console_window_of(pid));
  }
  for (auto window : windows) {
    if (!lpEnumFunc(window, lParam)) {
      break;
    }
  }
  return TRUE;
}

extern "C" DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  if (const auto pid = process_of_console_window(hWnd); pid && has_window(pid)) {
    if (lpdwProcessId) {
      *lpdwProcessId = static_cast<DWORD>(pid);
    }
    return static_cast<DWORD>(pid);
  }
  if (const auto thread = host_window_thread(hWnd)) {
    if (lpdwProcessId) {
      *lpdwProcessId = static_cast<DWORD>(getpid());
    }
    return thread;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

extern "C" BOOL WINAPI SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (auto error = winsim::core::take_failure("SendNotifyMessageW")) {
    SetLastError(error);
    return FALSE;
  }
  const auto pid = process_of_console_window(hWnd);
  if (!pid) {
    return notify_host_window(hWnd, Msg, wParam, lParam);
  }
  if (!has_window(pid)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (Msg == WM_CLOSE) {
    kill(pid, SIGTERM);
  }
  return TRUE;
}
