/**
 * @file winsim/src/console/console_window.cpp
 * @brief GetConsoleWindow over a test-chosen answer (winsim/console.h).
 */
#include <atomic>

#include <windows.h>
#include <wincon.h>

#include <winsim/console.h>

#include "core/failures.h"

namespace {
  std::atomic<bool> console_window_present {false};

  /// A handle value that no window model hands out.
  HWND const console_window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xC0501E));

  void take_console_window_away() {
    console_window_present = false;
  }
}  // namespace

namespace winsim::console {
  void set_console_window(bool present) {
    core::register_reset(take_console_window_away);
    console_window_present = present;
  }
}  // namespace winsim::console

extern "C" HWND WINAPI GetConsoleWindow(void) {
  return console_window_present ? console_window : nullptr;
}
