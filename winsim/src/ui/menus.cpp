/**
 * @file winsim/src/ui/menus.cpp
 * @brief Popup menus: items inserted by position, looked up by command, and
 *        a TrackPopupMenu whose answer the test scripts (winsim/tray.h).
 */
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <errhandlingapi.h>
#include <winerror.h>
#include <winuser.h>

#include <winsim/tray.h>

#include "core/failures.h"
#include "strings/utf.h"

namespace winsim::tray {
  namespace {
    // Keeps popup menus in one locked table from handle to item list, and implements the Win32
    // menu calls and the test hooks on top of it. The insert calls turn their arguments into a
    // menu_item_t and share insert_item, while GetMenuItemInfoA searches by command through nested
    // submenus. TrackPopupMenu displays nothing: it records the items and answers with the command
    // stored beforehand by choose_menu_command. The choice must therefore be set before the menu
    // is tracked.
    constexpr DWORD error_invalid_menu_handle = 1401;
    constexpr DWORD error_menu_item_not_found = 1456;

    struct menus_t {
      std::mutex mutex;
      std::map<HMENU, std::vector<menu_item_t>> menus;
      // Not rewound by reset_menus, so a handle kept from before a reset does not come to name a
      // newer menu.
      std::uintptr_t next_handle = 0x7E000;
      // Zero stands for no choice, which is also what TrackPopupMenu then returns under
      // TPM_RETURNCMD.
      UINT next_choice = 0;
      std::vector<menu_item_t> last_tracked;
    };

    // Declared early because menus() registers it and its body calls menus() in turn.
    void reset_menus();

    menus_t &menus() {
      static menus_t state;
      // A function-local static is initialised once, so the reset is registered on first use and
      // not again.
      static const bool registered = (core::register_reset(reset_menus), true);
      (void) registered;
      return state;
    }

    void reset_menus() {
      auto &state = menus();
      std::lock_guard lock {state.mutex};
      state.menus.clear();
      state.next_choice = 0;
      state.last_tracked.clear();
    }

    BOOL fail(DWORD error) {
      SetLastError(error);
      return FALSE;
    }

    /// Inserts at a position; a position past the end appends, as Windows does.
    BOOL insert_item(HMENU menu, UINT position, menu_item_t item) {
      auto &state = menus();
      std::lock_guard lock {state.mutex};
      auto found = state.menus.find(menu);
      if (found == state.menus.end()) {
        return fail(error_invalid_menu_handle);
      }
      auto &items = found->second;
      // Testing the position first keeps the iterator inside the vector. With 3 items, position 1
      // inserts before the second item, while 3 or 0xFFFFFFFF appends.
      items.insert(position >= items.size() ? items.end() : items.begin() + position, std::move(item));
      return TRUE;
    }

    /// The item with that command in the menu or its submenus. Call locked.
    const menu_item_t *find_command(menus_t &state, HMENU menu, UINT command) {
      auto found = state.menus.find(menu);
      // An item may still hold the handle of a submenu that was destroyed; that branch yields
      // nothing and the caller's loop goes on.
      if (found == state.menus.end()) {
        return nullptr;
      }
      // Depth first: a submenu's contents are tried before the item that opens it, so with
      // duplicate commands the nested one wins.
      for (const auto &item : found->second) {
        if (item.submenu) {
          if (const auto *inner = find_command(state, item.submenu, command)) {
            return inner;
          }
        }
        if (!item.separator && item.id == command) {
          return &item;
        }
      }
      return nullptr;
    }
  }  // namespace

  // Holds a single choice: a second call before the menu is tracked replaces the first.
  void choose_menu_command(UINT command) {
    auto &state = menus();
    std::lock_guard lock {state.mutex};
    state.next_choice = command;
  }

  std::vector<menu_item_t> last_tracked_menu() {
    auto &state = menus();
    std::lock_guard lock {state.mutex};
    return state.last_tracked;
  }

  // An unknown handle and a menu without items both give an empty list.
  std::vector<menu_item_t> menu_items(HMENU menu) {
    auto &state = menus();
    std::lock_guard lock {state.mutex};
    auto found = state.menus.find(menu);
    return found == state.menus.end() ? std::vector<menu_item_t> {} : found->second;
  }

  // Submenus have table entries of their own and are counted as well.
  std::size_t menu_count() {
    auto &state = menus();
    std::lock_guard lock {state.mutex};
    return state.menus.size();
  }
}  // namespace winsim::tray

using namespace winsim::tray;

extern "C" HMENU WINAPI CreatePopupMenu(void) {
  if (auto error = winsim::core::take_failure("CreatePopupMenu")) {
    SetLastError(error);
    return nullptr;
  }
  auto &state = menus();
  std::lock_guard lock {state.mutex};
  auto handle = reinterpret_cast<HMENU>(state.next_handle);
  state.next_handle += 0x10;
  state.menus[handle] = {};
  return handle;
}

extern "C" BOOL WINAPI DestroyMenu(HMENU hMenu) {
  auto &state = menus();
  std::lock_guard lock {state.mutex};
  auto found = state.menus.find(hMenu);
  if (found == state.menus.end()) {
    return fail(error_invalid_menu_handle);
  }
  // A menu takes its submenus with it.
  std::vector<HMENU> submenus;
  // The submenu handles are gathered first, because erasing the menu destroys the item list they
  // are read from.
  for (const auto &item : found->second) {
    if (item.submenu) {
      submenus.push_back(item.submenu);
    }
  }
  state.menus.erase(found);
  for (auto submenu : submenus) {
    state.menus.erase(submenu);
  }
  return TRUE;
}

extern "C" BOOL WINAPI InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
  if (!(uFlags & MF_BYPOSITION)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  menu_item_t item {};
  item.separator = (uFlags & MF_SEPARATOR) != 0;
  item.id = static_cast<UINT>(uIDNewItem);
  if (!item.separator && lpNewItem) {
    item.text = winsim::strings::to_utf8(lpNewItem);
  }
  return insert_item(hMenu, uPosition, std::move(item));
}

// Only fields whose bit is set in fMask are read; the others keep the zero values of a fresh item.
// Insertion by command is refused with ERROR_INVALID_PARAMETER.
extern "C" BOOL WINAPI InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi) {
  if (!fByPosition || !lpmi || lpmi->cbSize != sizeof(MENUITEMINFOW)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  menu_item_t entry {};
  // The separator flag counts only when MIIM_TYPE marks fType as filled in.
  entry.separator = (lpmi->fMask & MIIM_TYPE) && (lpmi->fType & MFT_SEPARATOR);
  if (lpmi->fMask & MIIM_ID) {
    entry.id = lpmi->wID;
  }
  if (lpmi->fMask & MIIM_STATE) {
    entry.state = lpmi->fState;
  }
  if (lpmi->fMask & MIIM_DATA) {
    entry.data = lpmi->dwItemData;
  }
  if (lpmi->fMask & MIIM_SUBMENU) {
    entry.submenu = lpmi->hSubMenu;
  }
  if ((lpmi->fMask & MIIM_TYPE) && !entry.separator && lpmi->dwTypeData) {
    entry.text = winsim::strings::to_utf8(lpmi->dwTypeData);
  }
  return insert_item(hmenu, item, std::move(entry));
}

extern "C" BOOL WINAPI GetMenuItemInfoA(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOA lpmii) {
  if (fByPosition || !lpmii || lpmii->cbSize != sizeof(MENUITEMINFOA)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  auto &state = menus();
  std::lock_guard lock {state.mutex};
  // Checked apart from the search so that an unknown menu and an unknown command report different
  // errors.
  if (!state.menus.contains(hmenu)) {
    return fail(error_invalid_menu_handle);
  }
  const auto *found = find_command(state, hmenu, item);
  if (!found) {
    return fail(error_menu_item_not_found);
  }
  if (lpmii->fMask & MIIM_ID) {
    lpmii->wID = found->id;
  }
  if (lpmii->fMask & MIIM_DATA) {
    lpmii->dwItemData = found->data;
  }
  if (lpmii->fMask & MIIM_STATE) {
    lpmii->fState = found->state;
  }
  if (lpmii->fMask & MIIM_SUBMENU) {
    lpmii->hSubMenu = found->submenu;
  }
  return TRUE;
}

extern "C" BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int, int, int, HWND, const RECT *) {
  auto &state = menus();
  std::lock_guard lock {state.mutex};
  auto found = state.menus.find(hMenu);
  if (found == state.menus.end()) {
    return fail(error_invalid_menu_handle);
  }
  state.last_tracked = found->second;
  // Taking the choice also clears it, so it answers one call. After choose_menu_command(7), the
  // first call with TPM_RETURNCMD returns 7 and the next returns 0.
  const auto choice = std::exchange(state.next_choice, 0);
  return (uFlags & TPM_RETURNCMD) ? static_cast<BOOL>(choice) : TRUE;
}
