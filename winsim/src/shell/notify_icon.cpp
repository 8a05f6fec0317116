/**
 * @file winsim/src/shell/notify_icon.cpp
 * @brief The notification area (Shell_NotifyIconW), icon files, the
 *        notification state and the desktop shell window (winsim/tray.h).
 */
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <errhandlingapi.h>
#include <shellapi.h>
#include <winerror.h>
#include <winuser.h>

#include <winsim/tray.h>

#include "core/failures.h"
#include "strings/utf.h"
#include "ui/window_registry.h"

namespace winsim::tray {
  namespace {
    // Models the notification area as one optional icon plus a record of the calls made to it.
    // Shell_NotifyIconW logs each well-formed call, wakes wait_for_notify_calls and then updates
    // `shown`, which click_icon and restart_explorer use to reach the program's windows. Icon
    // handles are made-up numbers mapped to a file and kind, so the log can name the icon a call
    // used. One mutex guards this state, and messages are posted after it is released.
    struct shell_t {
      std::mutex mutex;
      std::condition_variable called;
      std::vector<notify_call_t> calls;
      /// The icon in the notification area: its window and callback message.
      std::optional<std::pair<HWND, UINT>> shown;
      std::map<HICON, std::string> icons;
      std::uintptr_t next_icon = 0x1C000;
      QUERY_USER_NOTIFICATION_STATE notification_state = QUNS_ACCEPTS_NOTIFICATIONS;
      bool shell_up = true;
      int shell_queries = 0;
    };

    void reset_shell();

    shell_t &shell() {
      static shell_t state;
      // The initialiser runs once, on the first call and after `state` is built, so the reset is
      // registered a single time.
      static const bool registered = (core::register_reset(reset_shell), true);
      (void) registered;
      return state;
    }

    // Leaves next_icon alone, so a handle kept from before the reset never matches a new icon.
    void reset_shell() {
      auto &state = shell();
      std::lock_guard lock {state.mutex};
      state.calls.clear();
      state.shown.reset();
      state.icons.clear();
      state.notification_state = QUNS_ACCEPTS_NOTIFICATIONS;
      state.shell_up = true;
      state.shell_queries = 0;
    }

    bool file_exists(const char *path) {
      struct stat status {};
      // A null path, a missing file and a directory all give false.
      return path && ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
    }

    /// A new icon handle for a file. Call locked.
    HICON new_icon(shell_t &state, const std::string &file, const char *kind) {
      auto handle = reinterpret_cast<HICON>(state.next_icon);
      // Handles run 0x1C000, 0x1C010, 0x1C020 and so on, and are not reused after DestroyIcon.
      state.next_icon += 0x10;
      state.icons[handle] = file + ":" + kind;
      return handle;
    }

    // Call locked. A null, unknown or destroyed handle gives an empty name.
    std::string icon_name(shell_t &state, HICON icon) {
      auto found = state.icons.find(icon);
      return found == state.icons.end() ? std::string {} : found->second;
    }

    std::string text_of(const WCHAR *text, std::size_t capacity) {
      std::u16string value;
      // Stops at the capacity as well, because a full fixed-size array may lack a terminator.
      for (std::size_t i = 0; i < capacity && text[i]; ++i) {
        value.push_back(text[i]);
      }
      return strings::to_utf8(value);
    }

    /// Posts a message to a window of the model, wherever its thread is.
    void post_to(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
      PostMessageA(window, message, wParam, lParam);
    }
  }  // namespace

  std::vector<notify_call_t> notify_calls() {
    auto &state = shell();
    std::lock_guard lock {state.mutex};
    return state.calls;
  }

  bool wait_for_notify_calls(std::size_t count, std::chrono::milliseconds timeout) {
    auto &state = shell();
    std::unique_lock lock {state.mutex};
    // `count` is the total since the last reset, not the number of further calls. The predicate is
    // tested first, so a total already reached returns at once, and a timeout returns false.
    return state.called.wait_for(lock, timeout, [&] {
      return state.calls.size() >= count;
    });
  }

  bool icon_shown() {
    auto &state = shell();
    std::lock_guard lock {state.mutex};
    return state.shown.has_value();
  }

  bool click_icon(UINT mouse_message) {
    std::optional<std::pair<HWND, UINT>> shown;
    {
      auto &state = shell();
      std::lock_guard lock {state.mutex};
      // Copied so that the message can be posted after the lock ends.
      shown = state.shown;
    }
    if (!shown) {
      return false;
    }
    // The mouse message travels in lParam under the callback message given to NIM_ADD; wParam is
    // 0.
    post_to(shown->first, shown->second, 0, static_cast<LPARAM>(mouse_message));
    return true;
  }

  void restart_explorer() {
    {
      auto &state = shell();
      std::lock_guard lock {state.mutex};
      // The icon goes before the windows are told, so a program that answers with NIM_ADD is not
      // refused as a duplicate.
      state.shown.reset();
    }
    // Registering the same string yields the same message number, so this matches what a program
    // got by registering "TaskbarCreated" itself.
    const auto taskbar_created = RegisterWindowMessageA("TaskbarCreated");
    std::vector<HWND> top_level;
    {
      auto &registry = ui::registry();
      // Handles are gathered under the window registry's mutex and posted to after it is released.
      std::lock_guard lock {registry.mutex};
      for (const auto &[handle, window] : registry.windows) {
        if (!window.parent) {
          top_level.push_back(handle);
        }
      }
    }
    for (auto window : top_level) {
      post_to(window, taskbar_created, 0, 0);
    }
  }

  // Counts icon handles not yet destroyed, whether or not an icon is shown, so a test can spot
  // leaked ones.
  std::size_t icon_count() {
    auto &state = shell();
    std::lock_guard lock {state.mutex};
    return state.icons.size();
  }

  void set_notification_state(QUERY_USER_NOTIFICATION_STATE notification_state) {
    auto &state = shell();
    std::lock_guard lock {state.mutex};
    state.notification_state = notification_state;
  }

  void set_shell_up(bool up) {
    auto &state = shell();
    std::lock_guard lock {state.mutex};
    state.shell_up = up;
  }

  int shell_window_queries() {
    auto &state = shell();
    std::lock_guard lock {state.mutex};
    return state.shell_queries;
  }
}  // namespace winsim::tray

using namespace winsim::tray;

extern "C" BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData) {
  // NIM_ADD, NIM_MODIFY and NIM_DELETE are 0, 1 and 2, so higher messages such as NIM_SETVERSION
  // fail here. Calls refused here are not recorded.
  if (!lpData || lpData->cbSize != sizeof(NOTIFYICONDATAW) || dwMessage > NIM_DELETE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &state = shell();
  std::unique_lock lock {state.mutex};
  // Icon names are resolved now, so destroying an icon later does not change the record. The
  // numbers are the lengths of the szTip, szInfo and szInfoTitle arrays.
  notify_call_t call {
    dwMessage,
    lpData->uFlags,
    lpData->hWnd,
    lpData->uCallbackMessage,
    icon_name(state, lpData->hIcon),
    text_of(lpData->szTip, 128),
    text_of(lpData->szInfo, 256),
    text_of(lpData->szInfoTitle, 64),
    lpData->dwInfoFlags,
    icon_name(state, lpData->hBalloonIcon),
  };
  // Recorded before the failure check, so calls that fail below still show up and still wake
  // waiters.
  state.calls.push_back(call);
  state.called.notify_all();
  if (auto error = winsim::core::take_failure("Shell_NotifyIconW")) {
    SetLastError(error);
    return FALSE;
  }
  switch (dwMessage) {
    case NIM_ADD:
      // There is room for one icon, whichever window adds it; a second NIM_ADD fails and leaves
      // the first in place.
      if (state.shown) {
        return FALSE;
      }
      state.shown = std::make_pair(lpData->hWnd, lpData->uCallbackMessage);
      return TRUE;
    case NIM_MODIFY:
      // Changes no stored state: clicks keep going to the window and message from NIM_ADD.
      return state.shown ? TRUE : FALSE;
    default:
      // Only NIM_DELETE gets here, given the entry check. The exchange removes the icon and tells
      // whether there was one.
      return std::exchange(state.shown, std::nullopt) ? TRUE : FALSE;
  }
}

extern "C" UINT WINAPI ExtractIconExA(LPCSTR lpszFile, int nIconIndex, HICON *phiconLarge, HICON *phiconSmall, UINT nIcons) {
  // Only a request for the one icon at index 0 succeeds. The file must exist, but its contents are
  // not read.
  if (!file_exists(lpszFile) || nIconIndex != 0 || nIcons != 1) {
    return 0;
  }
  auto &state = shell();
  std::lock_guard lock {state.mutex};
  UINT extracted = 0;
  // Each non-null pointer gets its own handle, to be destroyed separately; asking for both returns
  // 2.
  if (phiconLarge) {
    *phiconLarge = new_icon(state, lpszFile, "large");
    ++extracted;
  }
  if (phiconSmall) {
    *phiconSmall = new_icon(state, lpszFile, "small");
    ++extracted;
  }
  return extracted;
}

extern "C" HANDLE WINAPI LoadImageA(HINSTANCE, LPCSTR name, UINT type, int, int, UINT fuLoad) {
  // Supports just icons loaded from a file; the requested size is ignored.
  if (type != IMAGE_ICON || !(fuLoad & LR_LOADFROMFILE) || !file_exists(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto &state = shell();
  std::lock_guard lock {state.mutex};
  return new_icon(state, name, "double");
}

extern "C" BOOL WINAPI DestroyIcon(HICON hIcon) {
  auto &state = shell();
  std::lock_guard lock {state.mutex};
  // Destroying the same handle twice gives FALSE the second time.
  return state.icons.erase(hIcon) ? TRUE : FALSE;
}

extern "C" HRESULT WINAPI SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE *pquns) {
  if (auto error = winsim::core::take_failure("SHQueryUserNotificationState")) {
    // Passed on unconverted, so the failure set for this function must already be an HRESULT.
    return static_cast<HRESULT>(error);
  }
  if (!pquns) {
    return static_cast<HRESULT>(0x80070057);
  }
  auto &state = shell();
  std::lock_guard lock {state.mutex};
  *pquns = state.notification_state;
  return S_OK;
}

extern "C" HWND WINAPI GetShellWindow(void) {
  auto &state = shell();
  std::lock_guard lock {state.mutex};
  // Counted whether or not the shell is up.
  ++state.shell_queries;
  return state.shell_up ? reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5E11)) : nullptr;
}
