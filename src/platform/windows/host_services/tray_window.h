/**
 * @file src/platform/windows/host_services/tray_window.h
 * @brief A small, self-contained notification-area icon: one icon per
 *        process with a popup menu, balloons and the message loop that
 *        serves them. Knows nothing of the host; all text is UTF-8.
 *
 * The window belongs to the thread that calls `tray_create`, which alone
 * runs `tray_pump`. `tray_refresh` and `tray_destroy` may come from other
 * threads; they share process-wide state without a lock, so the caller
 * serialises them.
 */
#pragma once

/** One menu item; an array of them ends with an item whose `text` is null. */
struct tray_menu_item_t {
  /** The label; exactly "-" makes a separator. */
  const char *text;
  int disabled;
  int checked;
  /** Not used on Windows. */
  int checkbox;
  /** Run on the tray thread when the item is chosen. */
  void (*cb)(tray_menu_item_t *item);
  void *context;
  tray_menu_item_t *submenu;
};

/**
 * What the tray shows; owned by the caller, who keeps it, its menu and its
 * strings alive while the tray exists.
 */
struct tray_state_t {
  const char *icon;
  const char *tooltip;
  const char *notification_icon;
  const char *notification_text;
  /** A balloon is shown only when this is set. */
  const char *notification_title;
  /** Run on the tray thread when the user clicks the balloon. */
  void (*notification_cb)();
  tray_menu_item_t *menu;
  int icon_path_count;
  /** Every icon file the tray will use, loaded once by `tray_create`. */
  const char *const *icon_paths;
};

/** Makes the hidden window and the icon; 0, or -1 when the window class or window cannot be made. */
int tray_create(tray_state_t *tray);

/** Applies the record's menu, icon, tooltip and balloon. */
void tray_refresh(tray_state_t *tray);

/** Handles at most one window message; 0 to go on, -1 when the loop must end. */
int tray_pump(bool blocking);

/** Removes the icon and releases everything; the tray thread's loop then ends. */
void tray_destroy();
