/**
 * @file winsim/src/console/console_window.cpp
 * @brief GetConsoleWindow over a test-chosen answer (winsim/console.h).
 */
#include <atomic>

#include <unistd.h>

#include <windows.h>
#include <wincon.h>

#include <winsim/console.h>

#include "core/failures.h"

namespace {
  /// -1 until a test chooses: the window is then there while standard input is a terminal.
  std::atomic<int> console_window_choice {-1};

  /// A handle value that no window model hands out.
  HWND const console_window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xC0501E));

  void take_console_window_away() {
    console_window_choice = 0;
  }

  bool console_window_present() {
    const int choice = console_window_choice;
    return choice < 0 ? ::isatty(STDIN_FILENO) == 1 : choice == 1;
  }
}  // namespace

namespace winsim::console {
  void set_console_window(bool present) {
    core::register_reset(take_console_window_away);
    console_window_choice = present ? 1 : 0;
  }
}  // namespace winsim::console

extern "C" HWND WINAPI GetConsoleWindow(void) {
  return console_window_present() ? console_window : nullptr;
}
