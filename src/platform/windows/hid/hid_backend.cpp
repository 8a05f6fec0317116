/**
 * @file src/platform/windows/hid/hid_backend.cpp
 * @brief Windows input records to reports of the virtual HID keyboard and
 *        mice, sent through the inputshim plug-in.
 */
#include "src/platform/windows/hid/hid_backend.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "hid_bridge/validate_report.h"
#include "src/platform/windows/file/wide.h"

namespace vendrakel_hid {
  namespace {
    // Counts the terminator, so the longest path that fits is one character shorter, the value of
    // longest_path.
    constexpr DWORD module_path_capacity = 32768;
    constexpr std::size_t longest_path = 32767;
    /** Room the plug-in's file name needs after the folder. */
    constexpr std::size_t plugin_name_room = 23;
    // Limits the search for the plug-in's own dependencies to System32 and the folder it is loaded
    // from, leaving out the current directory and PATH. The second flag requires a full path,
    // which load_plugin builds.
    constexpr DWORD plugin_search_flags = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;

    // The modifiers are usages 0xE0 to 0xE7, and the distance from 0xE0 is the bit in the report's
    // modifier byte: right Alt, 0xE6, becomes bit 6, or 0x40.
    constexpr std::uint8_t first_modifier_usage = 0xE0;
    constexpr int modifier_count = 8;
    constexpr std::size_t key_array_size = 6;
    constexpr std::uint8_t error_roll_over = 0x01;
    constexpr std::uint8_t pause_usage = 0x48;
    constexpr std::uint8_t print_screen_usage = 0x46;
    constexpr UINT e0_prefix = 0xE0;
    constexpr std::uint8_t first_extended_code = 0x1C;
    constexpr std::uint8_t last_extended_code = 0x5D;

    constexpr int wheel_detent = 120;
    constexpr int largest_wheel_step = 127;
    constexpr std::int64_t largest_relative_step = 32767;
    constexpr std::int64_t absolute_input_range = 65535;
    constexpr std::int64_t absolute_report_range = 32767;

    constexpr std::uint8_t left_button = 0x01;
    constexpr std::uint8_t right_button = 0x02;
    constexpr std::uint8_t middle_button = 0x04;
    constexpr std::uint8_t first_extra_button = 0x08;
    constexpr std::uint8_t second_extra_button = 0x10;

    // The release is applied after the press, so a record carrying both flags leaves the button
    // up. Without either flag the bit keeps its earlier state, which is how a held button survives
    // a move.
    void apply_button(std::uint8_t &buttons, DWORD flags, DWORD down_flag, DWORD up_flag, std::uint8_t bit) {
      if (flags & down_flag) {
        buttons |= bit;
      }
      if (flags & up_flag) {
        buttons &= static_cast<std::uint8_t>(~bit);
      }
    }

    // Codes past 0x58 give 0 instead of reading beyond the table, and submit_keyboard rejects a 0.
    std::uint8_t usage_of_scancode(std::uint8_t code) {
      return code < scancode_usage_table.size() ? scancode_usage_table[code] : 0;
    }

    /** The usage of an E0-prefixed code; 0 outside the table's range, which rejects the record. */
    std::uint8_t usage_of_extended_scancode(std::uint8_t code) {
      if (code < first_extended_code || code > last_extended_code) {
        return 0;
      }
      return extended_scancode_usage_table[code - first_extended_code];
    }

    // Translates the virtual key to a scancode and looks that up. Pause is answered first because
    // its make code has an E1 prefix, not E0; cut to its low byte, 0x1D, it would come out as left
    // Ctrl. A key without a scancode maps to 0 and so to usage 0.
    std::uint8_t usage_of_virtual_key(const KEYBDINPUT &keyboard) {
      if (keyboard.wVk == VK_PAUSE) {
        return pause_usage;
      }
      if (keyboard.wVk == VK_SNAPSHOT) {
        return print_screen_usage;
      }
      const UINT scancode = MapVirtualKeyW(keyboard.wVk, MAPVK_VK_TO_VSC_EX);
      const auto code = static_cast<std::uint8_t>(scancode & 0xFF);
      // Either the record's flag or the mapped prefix selects the extended table. For a mapping of
      // 0xE05B the code is 0x5B, the index 0x5B - 0x1C = 0x3F, and the usage 0xE3.
      if ((keyboard.dwFlags & KEYEVENTF_EXTENDEDKEY) || ((scancode >> 8) & 0xFF) == e0_prefix) {
        return usage_of_extended_scancode(code);
      }
      return usage_of_scancode(code);
    }

    std::uint8_t usage_of_record(const KEYBDINPUT &keyboard) {
      if (!(keyboard.dwFlags & KEYEVENTF_SCANCODE)) {
        return usage_of_virtual_key(keyboard);
      }
      // The prefix is taken from the flag alone; the high byte of wScan is ignored.
      const auto code = static_cast<std::uint8_t>(keyboard.wScan & 0xFF);
      return (keyboard.dwFlags & KEYEVENTF_EXTENDEDKEY) ? usage_of_extended_scancode(code) : usage_of_scancode(code);
    }

    // The symmetric range keeps -128 and -32768 out of the reports: a step is at most 127 or 32767
    // in either direction.
    std::int64_t clamp_step(std::int64_t value, std::int64_t limit) {
      return std::clamp(value, -limit, limit);
    }
  }  // namespace

  const std::array<std::uint8_t, 0x59> scancode_usage_table = {
    0x00, 0x29, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2D, 0x2E, 0x2A, 0x2B,  // 00-0F
    0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13, 0x2F, 0x30, 0x28, 0xE0, 0x04, 0x16,  // 10-1F
    0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F, 0x33, 0x34, 0x35, 0xE1, 0x31, 0x1D, 0x1B, 0x06, 0x19,  // 20-2F
    0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0xE5, 0x55, 0xE2, 0x2C, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E,  // 30-3F
    0x3F, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5F, 0x60, 0x61, 0x56, 0x5C, 0x5D, 0x5E, 0x57, 0x59,  // 40-4F
    0x5A, 0x5B, 0x62, 0x63, 0x00, 0x00, 0x64, 0x44, 0x45,  // 50-58
  };

  // The array starts zeroed, so a code missing from the list yields 0 and its record is refused.
  // Code 0x1D, for example, lands at index 1 with usage 0xE4.
  const std::array<std::uint8_t, 0x5D - 0x1C + 1> extended_scancode_usage_table = [] {
    std::array<std::uint8_t, 0x5D - 0x1C + 1> table {};
    const std::pair<std::uint8_t, std::uint8_t> mapped[] = {
      {0x1C, 0x58}, {0x1D, 0xE4}, {0x35, 0x54}, {0x37, 0x46}, {0x38, 0xE6}, {0x47, 0x4A},
      {0x48, 0x52}, {0x49, 0x4B}, {0x4B, 0x50}, {0x4D, 0x4F}, {0x4F, 0x4D}, {0x50, 0x51},
      {0x51, 0x4E}, {0x52, 0x49}, {0x53, 0x4C}, {0x5B, 0xE3}, {0x5C, 0xE7}, {0x5D, 0x65},
    };
    for (auto [code, usage] : mapped) {
      table[code - 0x1C] = usage;
    }
    return table;
  }();

  // The default sender captures this, which stays valid because a Backend can be neither copied
  // nor moved.
  Backend::Backend():
      sender {[this](const std::uint8_t *report, std::uint32_t length) {
        return send_report(report, length);
      }} {
  }

  Backend::~Backend() {
    if (_device) {
      // The release reports need the open device, so they go out before it is closed; otherwise a
      // held key or button would not be reported as up. The library goes last because _close
      // points into it.
      reset_reports();
      _close(_device);
      _device = nullptr;
    }
    unload_plugin();
  }

  // Looks for the plug-in beside the running executable and resolves its three entry points. When
  // any step fails no library stays loaded, so open() can start over.
  bool Backend::load_plugin() {
    std::vector<WCHAR> path(module_path_capacity);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), module_path_capacity);
    // A path that does not fit is cut and reported with the buffer size as its length, hence the
    // test for equality too.
    if (length == 0 || length >= module_path_capacity) {
      return false;
    }
    // Windows accepts either separator in a path.
    std::basic_string<WCHAR> folder {path.data(), length};
    const auto separator = folder.find_last_of(LV_WIDE("\\/"));
    if (separator == folder.npos) {
      SetLastError(ERROR_BAD_PATHNAME);
      return false;
    }
    // Keeps the separator, so the file name can be appended directly.
    folder.resize(separator + 1);
    if (folder.size() + plugin_name_room > longest_path) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    const auto plugin_path = folder + LV_WIDE("inputshim.dll");
    _library = LoadLibraryExW(plugin_path.c_str(), nullptr, plugin_search_flags);
    if (!_library) {
      return false;
    }
    _open = reinterpret_cast<open_fn_t>(reinterpret_cast<void *>(GetProcAddress(_library, "VkWinUHidOpen")));
    _send = reinterpret_cast<send_fn_t>(reinterpret_cast<void *>(GetProcAddress(_library, "VkWinUHidSend")));
    _close = reinterpret_cast<close_fn_t>(reinterpret_cast<void *>(GetProcAddress(_library, "VkWinUHidClose")));
    if (!_open || !_send || !_close) {
      // Unloading comes before SetLastError because FreeLibrary may replace the last error.
      unload_plugin();
      SetLastError(ERROR_PROC_NOT_FOUND);
      return false;
    }
    return true;
  }

  // The function pointers lead into the library, so they are cleared along with it; send_report
  // tests _send before using it.
  void Backend::unload_plugin() {
    if (_library) {
      FreeLibrary(_library);
    }
    _library = nullptr;
    _open = nullptr;
    _send = nullptr;
    _close = nullptr;
  }

  // The library and the device are opened separately: if only the device fails, the plug-in stays
  // loaded and the next call goes straight to _open.
  bool Backend::open() {
    std::lock_guard lock {_mutex};
    if (_device) {
      return true;
    }
    if (!_library && !load_plugin()) {
      return false;
    }
    _device = _open();
    if (!_device) {
      return false;
    }
    // _device must already be set here, since send_report refuses to work without it. Closing may
    // overwrite the last error, so the one from the failed send is saved and put back.
    if (!reset_reports()) {
      const DWORD send_error = GetLastError();
      _close(_device);
      _device = nullptr;
      SetLastError(send_error);
      return false;
    }
    return true;
  }

  bool Backend::reset() {
    std::lock_guard lock {_mutex};
    return _device && reset_reports();
  }

  // The pointer collection and the absolute position are left alone, because the released report
  // that follows needs them. Partial wheel turns are dropped.
  void Backend::clear_held_state() {
    _key_table.fill(0);
    _buttons = 0;
    _wheel_remainder = 0;
    _pan_remainder = 0;
  }

  bool Backend::reset_reports() {
    clear_held_state();
    // Both results are stored before they are combined, so a failed keyboard report does not keep
    // the pointer report from being sent.
    const bool keyboard_sent = send_keyboard_report();
    const bool pointer_sent = send_released_pointer_report();
    return keyboard_sent && pointer_sent;
  }

  // Builds a full snapshot from _key_table, not a change: byte 0 is the report ID, byte 1 the
  // modifier bits, byte 2 stays zero, and held keys follow from byte 3 in ascending usage. Left
  // Ctrl with A (usage 0x04) gives 0x01 in byte 1 and 0x04 in byte 3.
  bool Backend::send_keyboard_report() {
    std::array<std::uint8_t, keyboard_report_length> report {keyboard_report_id};
    for (int modifier = 0; modifier < modifier_count; ++modifier) {
      if (_key_table[first_modifier_usage + modifier]) {
        report[1] |= static_cast<std::uint8_t>(1 << modifier);
      }
    }
    std::size_t held = 0;
    for (int usage = 1; usage <= highest_array_usage; ++usage) {
      if (!_key_table[usage]) {
        continue;
      }
      // A seventh held key replaces the whole key list with the roll-over code, while the modifier
      // byte stays valid. The table still knows every key, so once one is released the next report
      // lists the other six.
      if (held == key_array_size) {
        std::fill(report.begin() + 3, report.end(), error_roll_over);
        break;
      }
      report[3 + held++] = static_cast<std::uint8_t>(usage);
    }
    return sender(report.data(), static_cast<std::uint32_t>(report.size()));
  }

  bool Backend::send_pointer_report(std::uint8_t report_id, std::uint8_t buttons, std::int16_t x, std::int16_t y, std::int8_t wheel, std::int8_t pan) {
    // Going through an unsigned type splits the two's complement pattern into low byte, then high
    // byte: -2 is sent as FE FF.
    const auto ux = static_cast<std::uint16_t>(x);
    const auto uy = static_cast<std::uint16_t>(y);
    const std::array<std::uint8_t, pointer_report_length> report {
      report_id,
      buttons,
      static_cast<std::uint8_t>(ux & 0xFF),
      static_cast<std::uint8_t>(ux >> 8),
      static_cast<std::uint8_t>(uy & 0xFF),
      static_cast<std::uint8_t>(uy >> 8),
      static_cast<std::uint8_t>(wheel),
      static_cast<std::uint8_t>(pan),
    };
    return sender(report.data(), static_cast<std::uint32_t>(report.size()));
  }

  /** A report of the current collection with no buttons, no wheel and no motion. */
  bool Backend::send_released_pointer_report() {
    // An absolute report always states a position, and zeros would move the pointer to the origin,
    // so the last position is repeated. In a relative report zero means no motion.
    const bool absolute = _pointer_report_id == absolute_pointer_report_id;
    return send_pointer_report(_pointer_report_id, 0, absolute ? static_cast<std::int16_t>(_absolute_x) : 0, absolute ? static_cast<std::int16_t>(_absolute_y) : 0, 0, 0);
  }

  /** Releases the old collection's buttons before the other collection takes over. */
  bool Backend::switch_pointer_report_id(std::uint8_t wanted_id) {
    if (wanted_id == _pointer_report_id) {
      return true;
    }
    // On failure the ID stays as it was, so the next move tries the switch again. _buttons is not
    // cleared, so a button still held appears in the new collection's next report.
    if (!send_released_pointer_report()) {
      return false;
    }
    _pointer_report_id = wanted_id;
    return true;
  }

  // Folds the record into the held state, then sends that state. The switch of collection comes
  // first, so its failure leaves buttons and wheel untouched. A record without motion, such as a
  // click, goes out through the collection used last.
  bool Backend::submit_mouse(const MOUSEINPUT &mouse) {
    const DWORD flags = mouse.dwFlags;
    const bool moves = flags & MOUSEEVENTF_MOVE;
    if (moves && !switch_pointer_report_id((flags & MOUSEEVENTF_ABSOLUTE) ? absolute_pointer_report_id : relative_pointer_report_id)) {
      return false;
    }

    apply_button(_buttons, flags, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, left_button);
    apply_button(_buttons, flags, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, right_button);
    apply_button(_buttons, flags, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, middle_button);
    // Any value other than XBUTTON1 selects the second extra button; this matters only with the
    // XDOWN or XUP flag.
    const std::uint8_t extra_button = mouse.mouseData == XBUTTON1 ? first_extra_button : second_extra_button;
    apply_button(_buttons, flags, MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, extra_button);

    // The field is unsigned but carries a signed distance: the low word 0xFF88 becomes -120.
    const auto wheel_distance = static_cast<std::int16_t>(mouse.mouseData & 0xFFFF);
    if (flags & MOUSEEVENTF_WHEEL) {
      // Distances add up across records, so four records of 30 make one detent of 120.
      _wheel_remainder += wheel_distance;
    }
    if (flags & MOUSEEVENTF_HWHEEL) {
      _pan_remainder += wheel_distance;
    }

    const bool absolute = _pointer_report_id == absolute_pointer_report_id;
    std::int64_t motion_x = 0;
    std::int64_t motion_y = 0;
    if (moves && absolute) {
      // Scales 0-65535 to 0-32767, rounding down: 65535 gives 32767 and 32768 gives 16383. Input
      // outside the range is clamped first, so a negative value becomes 0.
      _absolute_x = static_cast<std::uint16_t>(std::clamp<std::int64_t>(mouse.dx, 0, absolute_input_range) * absolute_report_range / absolute_input_range);
      _absolute_y = static_cast<std::uint16_t>(std::clamp<std::int64_t>(mouse.dy, 0, absolute_input_range) * absolute_report_range / absolute_input_range);
    } else if (moves) {
      motion_x = mouse.dx;
      motion_y = mouse.dy;
    }

    // Large moves go out in several reports; whole detents leave the remainders.
    do {
      // The body runs at least once, so a record that only changes a button is still sent. A
      // relative move of 70000 takes three reports: 32767, 32767 and 4466.
      const auto step_x = clamp_step(motion_x, largest_relative_step);
      const auto step_y = clamp_step(motion_y, largest_relative_step);
      // Division truncates toward zero, so both directions behave alike: a remainder of 300 sends
      // 2 and keeps 60, and -300 sends -2 and keeps -60.
      const auto wheel = clamp_step(_wheel_remainder / wheel_detent, largest_wheel_step);
      const auto pan = clamp_step(_pan_remainder / wheel_detent, largest_wheel_step);
      const auto x = absolute ? static_cast<std::int16_t>(_absolute_x) : static_cast<std::int16_t>(step_x);
      const auto y = absolute ? static_cast<std::int16_t>(_absolute_y) : static_cast<std::int16_t>(step_y);
      // Amounts are subtracted only after delivery. On failure the unsent wheel turns and the new
      // button state remain for a later report, but the rest of the relative motion is dropped.
      if (!send_pointer_report(_pointer_report_id, _buttons, x, y, static_cast<std::int8_t>(wheel), static_cast<std::int8_t>(pan))) {
        return false;
      }
      motion_x -= step_x;
      motion_y -= step_y;
      _wheel_remainder -= static_cast<std::int32_t>(wheel * wheel_detent);
      _pan_remainder -= static_cast<std::int32_t>(pan * wheel_detent);
    } while (motion_x != 0 || motion_y != 0 || std::abs(_wheel_remainder) >= wheel_detent || std::abs(_pan_remainder) >= wheel_detent);
    return true;
  }

  // Text input has no key usage and is refused, as is an unmapped key, before the table changes. A
  // repeated press sets the same entry and resends the same report. If sending fails the table
  // keeps the change, so the next report includes it.
  bool Backend::submit_keyboard(const KEYBDINPUT &keyboard) {
    if (keyboard.dwFlags & KEYEVENTF_UNICODE) {
      return false;
    }
    const std::uint8_t usage = usage_of_record(keyboard);
    if (usage == 0) {
      return false;
    }
    _key_table[usage] = (keyboard.dwFlags & KEYEVENTF_KEYUP) ? 0 : 1;
    return send_keyboard_report();
  }

  bool Backend::submit_input(const INPUT &input) {
    switch (input.type) {
      case INPUT_MOUSE:
        return submit_mouse(input.mi);
      case INPUT_KEYBOARD:
        return submit_keyboard(input.ki);
      default:
        return false;
    }
  }

  bool Backend::send_report(const std::uint8_t *report, std::uint32_t length) {
    // A Backend exists before open() succeeds, so the plug-in function and the device are tested
    // before the report.
    if (!_send || !_device || !validate_report(report, length)) {
      return false;
    }
    return _send(_device, report, length) != 0;
  }

  Backend &hid_backend() {
    static Backend backend;
    return backend;
  }
}  // namespace vendrakel_hid
