/**
 * @file winsim/include/winsim/tray.h
 * @brief Test control of the notification area, menus, icons and the
 *        desktop shell.
 *
 * Default scene: the shell is up, notifications are accepted, no icon is
 * shown and no menu choice is scripted. `winsim::reset_all` restores it
 * and forgets the recorded calls. Shell_NotifyIconW can be made to fail
 * through `winsim::fail_next("Shell_NotifyIconW", 1)`.
 */
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#include <winuser.h>

namespace winsim::tray {

  /// One Shell_NotifyIconW call, texts as UTF-8.
  struct notify_call_t {
    DWORD message;  ///< NIM_ADD, NIM_MODIFY or NIM_DELETE
    UINT flags;
    HWND window;
    UINT callback_message;
    std::string icon;  ///< file of hIcon ("" when none), with ":small", ":large" or ":double"
    std::string tip;
    std::string info;
    std::string info_title;
    DWORD info_flags;
    std::string balloon_icon;  ///< file of hBalloonIcon, as `icon`
  };

  /// Every call since the last `winsim::reset_all`, oldest first.
  std::vector<notify_call_t> notify_calls();

  /// Waits until at least `count` calls were made; false when `timeout` passes first.
  bool wait_for_notify_calls(std::size_t count, std::chrono::milliseconds timeout);

  /// Whether an icon is in the notification area now (added and not deleted).
  bool icon_shown();

  /// Clicks on the shown icon: its window gets its callback message with
  /// `mouse_message` (WM_LBUTTONUP, WM_RBUTTONUP or NIN_BALLOONUSERCLICK)
  /// as lParam, posted. False when no icon is shown.
  bool click_icon(UINT mouse_message);

  /// Explorer restarts: the icon is gone and every top-level window gets
  /// the "TaskbarCreated" message, posted.
  void restart_explorer();

  /// The user's choice at the next TrackPopupMenu: a command id (0: none).
  void choose_menu_command(UINT command);

  /// One item of a menu as the model holds it.
  struct menu_item_t {
    std::string text;  ///< UTF-8; empty for a separator
    bool separator;
    UINT id;
    UINT state;
    ULONG_PTR data;
    HMENU submenu;
  };

  /// The items of the menu last shown with TrackPopupMenu; empty before.
  std::vector<menu_item_t> last_tracked_menu();

  /// The items of a live menu; empty for a handle that is no menu.
  std::vector<menu_item_t> menu_items(HMENU menu);

  /// Live menus (created and not destroyed).
  std::size_t menu_count();

  /// Icons loaded and not destroyed.
  std::size_t icon_count();

  /// What SHQueryUserNotificationState reports.
  void set_notification_state(QUERY_USER_NOTIFICATION_STATE state);

  /// Whether the desktop shell is up (GetShellWindow gives a window).
  void set_shell_up(bool up);

  /// GetShellWindow calls since the last reset.
  int shell_window_queries();

}  // namespace winsim::tray
