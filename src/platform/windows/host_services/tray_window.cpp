/**
 * @file src/platform/windows/host_services/tray_window.cpp
 * @brief The notification-area icon, its menu, balloons and message loop.
 */
#include "src/platform/windows/host_services/tray_window.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#include <winuser.h>

namespace {
  constexpr UINT tray_callback_message = WM_USER + 1;
  // Ids start well above 0, which TrackPopupMenu returns for a dismissed menu, and above the id 1
  // given to separators, so the window procedure can tell a chosen item by `wparam >= 1000`.
  constexpr UINT first_menu_command = 1000;
  constexpr char tray_class_name[] = "TRAY";

  enum class icon_kind_e {
    small = 1,
    large = 2,
    twice_size = 3,
  };

  struct tray_icon_entry_t {
    std::string path;
    HICON small_icon;
    HICON large_icon;
    HICON double_icon;
  };

  HWND tray_window = nullptr;
  HMENU current_menu = nullptr;
  // Kept between calls: a refresh changes only the fields it has news for, and the same struct
  // adds the icon again when Explorer restarts.
  NOTIFYICONDATAW icon_data;
  UINT taskbar_created_message = 0;
  void (*balloon_action)() = nullptr;
  std::vector<tray_icon_entry_t> icon_cache;
  WNDCLASSEXA window_class;

  // Appends an entry even when a load fails, leaving that handle null, so a bad file is not tried
  // again until the cache is cleared. The returned reference holds only until the next
  // `push_back`; `find_icon` copies a handle out of it at once.
  const tray_icon_entry_t &load_icon(const char *path) {
    tray_icon_entry_t entry {path, nullptr, nullptr, nullptr};
    ExtractIconExA(path, 0, &entry.large_icon, nullptr, 1);
    ExtractIconExA(path, 0, nullptr, &entry.small_icon, 1);
    // ExtractIconExA yields only the system's small and large sizes, so the double size is loaded
    // from the file itself: with a 32-pixel system icon it asks for 64 by 64.
    entry.double_icon = static_cast<HICON>(LoadImageA(nullptr, path, IMAGE_ICON, GetSystemMetrics(SM_CXICON) * 2, GetSystemMetrics(SM_CYICON) * 2, LR_LOADFROMFILE));
    icon_cache.push_back(entry);
    return icon_cache.back();
  }

  /** The icon of a file, loaded into the cache when it is not there yet. */
  HICON find_icon(const char *path, icon_kind_e kind) {
    const tray_icon_entry_t *entry = nullptr;
    for (const auto &cached : icon_cache) {
      if (cached.path == path) {
        entry = &cached;
        break;
      }
    }
    if (!entry) {
      entry = &load_icon(path);
    }
    switch (kind) {
      case icon_kind_e::small:
        return entry->small_icon;
      case icon_kind_e::large:
        return entry->large_icon;
      case icon_kind_e::twice_size:
        return entry->double_icon;
    }
    return nullptr;
  }

  bool has_text(const char *text) {
    return text && *text;
  }

  template <std::size_t Capacity>
  void copy_utf8(WCHAR (&target)[Capacity], const char *text) {
    // Zeroing first makes null or empty text clear the field. This size is in bytes while
    // `Capacity` counts WCHARs: for the 128-character `szTip`, 256 bytes against 128.
    std::memset(target, 0, sizeof(target));
    if (has_text(text)) {
      MultiByteToWideChar(CP_UTF8, 0, text, -1, target, static_cast<int>(Capacity));
    }
  }

  std::basic_string<WCHAR> wide_label(const char *text) {
    // With -1 as input length the count includes the terminator: "Quit" gives 5, and the string
    // holds 5 WCHARs, the last one zero. A failed conversion gives 0 and ends as a single zero, an
    // empty label.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::basic_string<WCHAR> label(length > 0 ? static_cast<std::size_t>(length) : 1, 0);
    if (length > 0) {
      MultiByteToWideChar(CP_UTF8, 0, text, -1, label.data(), length);
    }
    return label;
  }

  /** A popup menu of the items; commands count up from `next_command` across all levels. */
  HMENU build_menu(tray_menu_item_t *items, UINT &next_command) {
    HMENU menu = CreatePopupMenu();
    if (!items) {
      return menu;
    }
    for (auto *item = items; item->text; ++item) {
      // The command counter doubles as the insert position. From 1000 up it lies past the end of
      // the menu, so each item is appended and the array's order is kept.
      const UINT position = next_command;
      if (std::string_view {item->text} == "-") {
        InsertMenuW(menu, position, MF_SEPARATOR | MF_BYPOSITION, 1, nullptr);
        ++next_command;
        continue;
      }
      MENUITEMINFOW info {};
      info.cbSize = sizeof(info);
      info.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_DATA;
      if (item->submenu) {
        info.fMask |= MIIM_SUBMENU;
        // The submenu draws its ids from the same counter before its parent does. For "Open", "-"
        // and a parent with two children, Open gets 1000, the separator uses up 1001, the children
        // get 1002 and 1003, and the parent 1004. Ids stay unique across levels, which the lookup
        // by id in `run_menu_command` relies on.
        info.hSubMenu = build_menu(item->submenu, next_command);
      }
      info.fType = MFT_STRING;
      info.fState = (item->disabled ? MFS_DISABLED : 0) | (item->checked ? MFS_CHECKED : 0);
      info.wID = next_command;
      // The menu stores a pointer into the caller's array, not a copy, so the array must outlive
      // the menu.
      info.dwItemData = reinterpret_cast<ULONG_PTR>(item);
      auto label = wide_label(item->text);
      info.dwTypeData = label.data();
      InsertMenuItemW(menu, next_command, TRUE, &info);
      ++next_command;
    }
    return menu;
  }

  // Fills the balloon fields of `icon_data` only; `tray_refresh` then passes them to the shell.
  // NIF_INFO stays set after the first titled balloon, so later calls have to overwrite old text
  // rather than rely on the flag being off.
  void apply_balloon(const tray_state_t &tray) {
    QUERY_USER_NOTIFICATION_STATE notification_state;
    if (SHQueryUserNotificationState(&notification_state) != S_OK || notification_state != QUNS_ACCEPTS_NOTIFICATIONS) {
      // Busy, presenting or full screen: no balloon now.
      if (icon_data.uFlags & NIF_INFO) {
        copy_utf8(icon_data.szInfoTitle, nullptr);
        copy_utf8(icon_data.szInfo, nullptr);
      }
      return;
    }
    if (has_text(tray.notification_title)) {
      copy_utf8(icon_data.szInfoTitle, tray.notification_title);
      icon_data.uFlags |= NIF_INFO;
      copy_utf8(icon_data.szInfo, tray.notification_text);
    }
    else if (icon_data.uFlags & NIF_INFO) {
      copy_utf8(icon_data.szInfoTitle, nullptr);
      copy_utf8(icon_data.szInfo, tray.notification_text);
    }
    else if (has_text(tray.notification_text)) {
      copy_utf8(icon_data.szInfo, tray.notification_text);
    }
    // The click action follows the record, an empty one included: a balloon
    // without an action must not run the action of an earlier balloon.
    balloon_action = tray.notification_cb;
  }

  void show_menu(HWND window) {
    POINT cursor {};
    GetCursorPos(&cursor);
    // Without the foreground, Windows would not close the popup when the user clicks elsewhere.
    SetForegroundWindow(window);
    // TPM_RETURNCMD hands back the chosen id instead of posting it, and the call blocks until the
    // menu closes. A dismissed menu gives 0, which WM_COMMAND passes on to the default handling.
    const auto command = TrackPopupMenu(current_menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
    SendMessageA(window, WM_COMMAND, static_cast<WPARAM>(command), 0);
  }

  void run_menu_command(UINT command) {
    MENUITEMINFOA info {};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_ID | MIIM_DATA;
    // FALSE searches by id rather than position, and such a search covers submenus too, so one
    // call on the top menu finds items of every level.
    if (!GetMenuItemInfoA(current_menu, command, FALSE, &info)) {
      return;
    }
    auto *item = reinterpret_cast<tray_menu_item_t *>(info.dwItemData);
    if (item && item->cb) {
      item->cb(item);
    }
  }

  LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_CLOSE:
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      case WM_COMMAND:
        if (wparam >= first_menu_command) {
          run_menu_command(static_cast<UINT>(wparam));
          return 0;
        }
        break;
      case tray_callback_message:
        // The shell puts the mouse or balloon event in `lparam`; both buttons open the same menu.
        if (lparam == WM_LBUTTONUP || lparam == WM_RBUTTONUP) {
          show_menu(window);
          return 0;
        }
        if (lparam == NIN_BALLOONUSERCLICK && balloon_action) {
          balloon_action();
        }
        break;
      default:
        break;
    }
    // This id is assigned at run time by RegisterWindowMessageA, so it cannot be a case label.
    if (message == taskbar_created_message) {
      // Explorer restarted: the icon is back with its last state.
      Shell_NotifyIconW(NIM_ADD, &icon_data);
      return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }
}  // namespace

int tray_create(tray_state_t *tray) {
  taskbar_created_message = RegisterWindowMessageA("TaskbarCreated");
  for (int i = 0; i < tray->icon_path_count; ++i) {
    find_icon(tray->icon_paths[i], icon_kind_e::small);
  }

  std::memset(&window_class, 0, sizeof(window_class));
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = tray_window_proc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = tray_class_name;
  if (!RegisterClassExA(&window_class)) {
    return -1;
  }
  tray_window = CreateWindowExA(0, tray_class_name, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!tray_window) {
    // Releases the class name so that a later `tray_create` can register it again.
    UnregisterClassA(tray_class_name, GetModuleHandleA(nullptr));
    return -1;
  }
  UpdateWindow(tray_window);

  std::memset(&icon_data, 0, sizeof(icon_data));
  icon_data.cbSize = sizeof(icon_data);
  icon_data.hWnd = tray_window;
  icon_data.uFlags = NIF_MESSAGE | NIF_ICON;
  icon_data.uCallbackMessage = tray_callback_message;
  // The icon must exist before `tray_refresh`, which only modifies it; picture, tooltip and menu
  // follow there.
  Shell_NotifyIconW(NIM_ADD, &icon_data);

  tray_refresh(tray);
  return 0;
}

void tray_refresh(tray_state_t *tray) {
  UINT next_command = first_menu_command;
  HMENU previous_menu = current_menu;
  current_menu = build_menu(tray->menu, next_command);
  SendMessageA(tray_window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(current_menu), 0);

  // A null handle leaves the previous picture in place, just as an empty tooltip below keeps the
  // previous tip.
  if (HICON icon = find_icon(tray->icon, icon_kind_e::small)) {
    icon_data.hIcon = icon;
  }
  HICON balloon_icon = tray->notification_icon ? find_icon(tray->notification_icon, icon_kind_e::twice_size) : find_icon(tray->icon, icon_kind_e::large);
  if (balloon_icon) {
    icon_data.hBalloonIcon = balloon_icon;
    icon_data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
  }
  if (has_text(tray->tooltip)) {
    copy_utf8(icon_data.szTip, tray->tooltip);
    icon_data.uFlags |= NIF_TIP;
  }
  apply_balloon(*tray);

  Shell_NotifyIconW(NIM_MODIFY, &icon_data);
  // The old menu goes only after `current_menu` points to its successor; DestroyMenu also frees
  // its submenus.
  if (previous_menu) {
    DestroyMenu(previous_menu);
  }
}

int tray_pump(bool blocking) {
  MSG message;
  if (blocking) {
    // No window filter, because WM_QUIT belongs to the thread and not to a window. GetMessageA
    // reports it as 0 and an error as -1; PeekMessageA returns it like any other message, hence
    // the separate check below.
    const auto result = GetMessageA(&message, nullptr, 0, 0);
    if (result == 0 || result == -1) {
      return -1;
    }
  }
  else if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    return 0;
  }
  if (message.message == WM_QUIT) {
    return -1;
  }
  TranslateMessage(&message);
  DispatchMessageA(&message);
  return 0;
}

void tray_destroy() {
  Shell_NotifyIconW(NIM_DELETE, &icon_data);
  // Only the thread that made a window may destroy it, so the request is sent as a message.
  // SendMessageA returns after that thread has handled it: WM_CLOSE leads to WM_DESTROY, whose
  // PostQuitMessage makes that thread's `tray_pump` return -1.
  SendMessageA(tray_window, WM_CLOSE, 0, 0);
  tray_window = nullptr;
  for (const auto &entry : icon_cache) {
    DestroyIcon(entry.small_icon);
    DestroyIcon(entry.large_icon);
    DestroyIcon(entry.double_icon);
  }
  icon_cache.clear();
  if (current_menu) {
    DestroyMenu(current_menu);
    current_menu = nullptr;
  }
  balloon_action = nullptr;
  // A class cannot be unregistered while one of its windows exists, so this follows the close.
  UnregisterClassA(tray_class_name, GetModuleHandleA(nullptr));
}
