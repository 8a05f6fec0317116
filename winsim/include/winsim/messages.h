/**
 * @file winsim/include/winsim/messages.h
 * @brief Test control of window classes, windows and the messages the
 *        system sends them.
 *
 * `winsim::reset_all` forgets every window class, as a new process starts
 * without them, so a test can register a class that an earlier test
 * registered; windows that still exist keep working.
 *
 * `winsim::fail_next` makes RegisterClassA (registering nothing) and
 * CreateWindowExA (creating nothing, calling no window procedure) fail with
 * the given Win32 error.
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

}  // namespace winsim::messages
