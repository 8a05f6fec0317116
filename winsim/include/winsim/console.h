/**
 * @file winsim/include/winsim/console.h
 * @brief Test control of console control events.
 *
 * `winsim::reset_all` removes every handler, clears the "ignore Ctrl+C"
 * flag and takes the console window away.
 */
#pragma once

#include <future>

#include <windows.h>
#include <wincon.h>

namespace winsim::console {

  /// Exit code of a process that the default handling of a console event
  /// ends (Windows' STATUS_CONTROL_C_EXIT).
  inline constexpr DWORD status_control_c_exit = 0xC000013A;

  /// Delivers a console control event as the console does: on a new thread,
  /// the handlers run from the most recently added one until one returns
  /// TRUE. When none does, the default handling follows: CTRL_C_EVENT and
  /// CTRL_BREAK_EVENT raise SIGINT for the process, as the C runtime turns
  /// them into the interrupt signal; any other event ends the process at once
  /// with `status_control_c_exit` (its low byte on Linux). While Ctrl+C is
  /// ignored, CTRL_C_EVENT reaches nobody. The future becomes ready when
  /// delivery is over: true when a handler returned TRUE. A handler that
  /// never returns leaves it pending, and the delivering thread ends with the
  /// process.
  std::future<bool> raise_ctrl_event(DWORD event);

  /// Whether GetConsoleWindow reports a window (a host started from a
  /// console) or none (a host started by its service). Until a test
  /// chooses, a window is there while standard input is a terminal.
  void set_console_window(bool present);

}  // namespace winsim::console
