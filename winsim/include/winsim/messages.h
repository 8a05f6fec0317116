/**
 * @file winsim/include/winsim/messages.h
 * @brief Test control of window classes, windows and the messages the
 *        system sends them.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <windows.h>
#include <winuser.h>

namespace winsim::messages {

  /// Error codes the window functions set; Windows lists them in winerror.h.
  inline constexpr DWORD error_invalid_window_handle = 1400;
  inline constexpr DWORD error_cannot_find_window_class = 1407;
  inline constexpr DWORD error_class_already_exists = 1410;

  /// Makes the next RegisterClassA, on any thread, fail with `error`
  /// (registering nothing); 0 cancels a pending failure.
  void fail_next_register_class(DWORD error);

  /// Makes the next CreateWindowExA, on any thread, fail with `error`
  /// (creating nothing, calling no window procedure); 0 cancels it.
  void fail_next_create_window(DWORD error);

  /// A live window as seen from outside.
  struct window_info_t {
    HWND handle;
    std::string class_name;
    std::string title;
    DWORD style;
    DWORD ex_style;
    bool visible;
    DWORD thread_id;  ///< GetCurrentThreadId of the owning thread
  };

  /// Every live window, oldest first.
  std::vector<window_info_t> windows();

  /// The end of the Windows session: every top-level window (one made
  /// without a parent) gets WM_QUERYENDSESSION (lParam 0) and then
  /// WM_ENDSESSION with wParam `ending` (lParam 0), as sent messages that its
  /// thread hands to the window procedure inside GetMessageA. Returns at
  /// once, without waiting for the procedures, and gives the number of
  /// windows reached.
  std::size_t end_session(bool ending);

  /// Forgets every window class, as a new process would start without them,
  /// so a test can register a class that an earlier test registered. Windows
  /// that still exist keep working.
  void forget_window_classes();

}  // namespace winsim::messages
