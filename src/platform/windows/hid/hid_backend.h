/**
 * @file src/platform/windows/hid/hid_backend.h
 * @brief The HID keyboard and mouse backend: Windows input records become
 *        byte-exact reports of the virtual composite device behind the
 *        inputshim plug-in, loaded at run time from the program's folder.
 *
 * Needs only the Windows API and the standard library and logs nothing, so
 * the plug-in's self-test carries it as well. Failures are reported by
 * return value and the thread's last error.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include <windows.h>
#include <winuser.h>

namespace vendrakel_hid {
  /** The plug-in's device handle, opaque. */
  using device_handle_t = void *;

  using open_fn_t = device_handle_t(WINAPI *)();
  using send_fn_t = BOOL(WINAPI *)(device_handle_t device, const std::uint8_t *report, std::uint32_t length);
  using close_fn_t = void(WINAPI *)(device_handle_t device);

  /** Set 1 make code 0x00-0x58 to HID keyboard usage; 0 where none. */
  extern const std::array<std::uint8_t, 0x59> scancode_usage_table;

  /** Second byte 0x1C-0x5D of an E0-prefixed make code to usage; 0 where none. */
  extern const std::array<std::uint8_t, 0x5D - 0x1C + 1> extended_scancode_usage_table;

  /**
   * @brief One virtual keyboard, relative mouse and absolute mouse.
   *
   * All state is guarded by `mutex()`: `open` and `reset` take it
   * themselves; callers of `submit_input` and `reset_reports` hold it.
   */
  class Backend {
  public:
    /** Passes one report on; true when it was delivered. */
    using sender_t = std::function<bool(const std::uint8_t *report, std::uint32_t length)>;

    Backend();
    /** Releases everything and closes an open device, then unloads the plug-in; takes no lock. */
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    /**
     * @brief Loads the plug-in if needed and opens the device, sending the
     *        all-released reports; true at once when already open.
     *        On failure the last error says why; nothing of the failure is
     *        remembered, so the next call tries again.
     */
    bool open();

    /** Turns one record into reports and sends them; true when all were delivered. Caller holds the mutex. */
    bool submit_input(const INPUT &input);

    /** Releases every key and button and sends both reports; true when both were delivered. */
    bool reset_reports();

    /** Under the mutex: `reset_reports` on an open device; false without one, last error untouched. */
    bool reset();

    /** Checks the report as the device would, then hands it to the plug-in. */
    bool send_report(const std::uint8_t *report, std::uint32_t length);

    std::mutex &mutex() {
      return _mutex;
    }

    /** Where reports go; `send_report` unless a test replaces it. */
    sender_t sender;

  private:
    bool load_plugin();
    void unload_plugin();
    bool send_keyboard_report();
    bool send_pointer_report(std::uint8_t report_id, std::uint8_t buttons, std::int16_t x, std::int16_t y, std::int8_t wheel, std::int8_t pan);
    bool send_released_pointer_report();
    bool switch_pointer_report_id(std::uint8_t wanted_id);
    bool submit_mouse(const MOUSEINPUT &mouse);
    bool submit_keyboard(const KEYBDINPUT &keyboard);
    void clear_held_state();

    HMODULE _library = nullptr;
    device_handle_t _device = nullptr;
    open_fn_t _open = nullptr;
    send_fn_t _send = nullptr;
    close_fn_t _close = nullptr;
    std::mutex _mutex;
    std::array<std::uint8_t, 256> _key_table {};
    std::uint8_t _buttons = 0;
    std::uint8_t _pointer_report_id = 2;
    std::uint16_t _absolute_x = 0;
    std::uint16_t _absolute_y = 0;
    std::int32_t _wheel_remainder = 0;
    std::int32_t _pan_remainder = 0;
  };

  /** The process-wide backend, built on first call and destroyed at process exit. */
  Backend &hid_backend();
}  // namespace vendrakel_hid
