/**
 * @file src/input/keyboard_mouse.cpp
 * @brief Key, text, mouse-move, mouse-button and wheel packets: held keys
 *        and buttons, synthetic modifiers, key repeat, the Ctrl+Alt+Shift
 *        shortcuts, the delayed left release and whole wheel detents.
 */
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/input/input_handlers.h"

namespace input {
  // Keyed by make_key_id, so one key with different flags has separate entries. A release stores
  // false instead of erasing, so a missing entry and a false one both mean not held.
  std::unordered_map<std::uint16_t, bool> held_keys;
  std::array<bool, 5> held_buttons {};
  task_id_t repeat_task_id = no_task;

  namespace {
    constexpr auto left_release_delay = std::chrono::milliseconds {10};
    constexpr int wheel_detent = 120;
    constexpr std::uint32_t all_modifiers = MODIFIER_CTRL | MODIFIER_ALT | MODIFIER_SHIFT;

    /** Synthetic modifiers pressed around one key. */
    enum synthetic_modifier_e : std::uint8_t {
      SYNTHETIC_SHIFT = 0x1,
      SYNTHETIC_CTRL = 0x2,
      SYNTHETIC_ALT = 0x4,
    };

    /** The client's `modifiers` byte. */
    enum client_modifier_e : std::uint8_t {
      CLIENT_SHIFT = 0x01,
      CLIENT_CTRL = 0x02,
      CLIENT_ALT = 0x04,
    };

    constexpr std::uint16_t vk_shift = 0x10;
    constexpr std::uint16_t vk_control = 0x11;
    constexpr std::uint16_t vk_menu = 0x12;
    constexpr std::uint16_t vk_f1 = 0x70;
    constexpr std::uint16_t vk_f13 = 0x7C;
    constexpr std::uint16_t vk_n = 0x4E;

    // Key 0x41 with flags 0x01 gives 0x4101; release_all splits the id the same way.
    std::uint16_t make_key_id(std::uint8_t virtual_key, std::uint8_t flags) {
      return static_cast<std::uint16_t>((virtual_key << 8) | flags);
    }

    bool is_modifier(std::uint16_t virtual_key) {
      switch (virtual_key) {
        case 0x10:
        case 0x11:
        case 0x12:
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xA3:
        case 0xA4:
        case 0xA5:
          return true;
        default:
          return false;
      }
    }

    /** The modifier flag a translated key holds, 0 for other keys. */
    std::uint32_t modifier_flag_of(std::uint16_t translated) {
      switch (translated) {
        case 0x10:
        case 0xA0:
        case 0xA1:
          return MODIFIER_SHIFT;
        case 0x11:
        case 0xA2:
        case 0xA3:
          return MODIFIER_CTRL;
        case 0x12:
        case 0xA4:
        case 0xA5:
          return MODIFIER_ALT;
        default:
          return 0;
      }
    }

    // Picks the modifiers the client reports but modifier_flags lacks. If the client sends Shift
    // and Ctrl while MODIFIER_SHIFT is already set, the result is SYNTHETIC_CTRL alone.
    std::uint8_t synthetic_modifiers(const input_t &input, std::uint8_t client_modifiers) {
      std::uint8_t synthetic = 0;
      if ((client_modifiers & CLIENT_SHIFT) && !(input.modifier_flags & MODIFIER_SHIFT)) {
        synthetic |= SYNTHETIC_SHIFT;
      }
      if ((client_modifiers & CLIENT_CTRL) && !(input.modifier_flags & MODIFIER_CTRL)) {
        synthetic |= SYNTHETIC_CTRL;
      }
      if ((client_modifiers & CLIENT_ALT) && !(input.modifier_flags & MODIFIER_ALT)) {
        synthetic |= SYNTHETIC_ALT;
      }
      return synthetic;
    }

    void press_synthetic_modifiers(std::uint8_t synthetic, bool release, std::uint8_t flags) {
      const std::pair<std::uint8_t, std::uint16_t> modifiers[] = {{SYNTHETIC_SHIFT, vk_shift}, {SYNTHETIC_CTRL, vk_control}, {SYNTHETIC_ALT, vk_menu}};
      for (auto [bit, virtual_key] : modifiers) {
        if (synthetic & bit) {
          // Sent without translate_keycode, so a keybinding does not alter a synthetic modifier.
          platf::key_event(platform_input.get(), virtual_key, release, flags);
        }
      }
    }

    // On a press the synthetic modifiers go down before the key and up right after it, so they
    // need no entry in held_keys. A release therefore sends the key alone and ignores synthetic.
    void press_with_modifiers(std::uint16_t virtual_key, bool release, std::uint8_t flags, std::uint8_t synthetic) {
      if (release) {
        platf::key_event(platform_input.get(), translate_keycode(virtual_key), true, flags);
        return;
      }
      press_synthetic_modifiers(synthetic, false, flags);
      platf::key_event(platform_input.get(), translate_keycode(virtual_key), false, flags);
      press_synthetic_modifiers(synthetic, true, flags);
    }

    // Reschedules itself for as long as held_keys shows the key down. A release needs no cancel:
    // the next run finds the entry false, clears repeat_task_id and stops.
    void key_repeat_task(std::uint16_t virtual_key, std::uint8_t flags, std::uint8_t synthetic) {
      const auto held = held_keys.find(make_key_id(static_cast<std::uint8_t>(virtual_key), flags));
      if (held == held_keys.end() || !held->second) {
        repeat_task_id = no_task;
        return;
      }
      press_with_modifiers(virtual_key, false, flags, synthetic);
      repeat_task_id = task_pool.pushDelayed(&key_repeat_task, config::input.key_repeat_period, virtual_key, flags, synthetic).task_id;
    }

    // Returns 1 when the key was consumed as a shortcut and must not reach the host, 0 otherwise.
    int run_shortcut(std::uint16_t virtual_key) {
      BOOST_LOG(debug) << "Apply Shortcut: 0x" << fmt::format("{:02X}", virtual_key);
      // F1 sets 0, F2 sets 1, up to 12 for F13. Without a hub the key still counts as consumed.
      if (virtual_key >= vk_f1 && virtual_key <= vk_f13) {
        if (mail::hub) {
          mail::hub->event<int>("switch_display")->set(virtual_key - vk_f1);
        }
        return 1;
      }
      if (virtual_key == vk_n) {
        video::show_cursor = !video::show_cursor;
        return 1;
      }
      return 0;
    }

    void press_new_key(input_t &input, std::uint8_t virtual_key, std::uint8_t flags, std::uint8_t synthetic) {
      // A consumed shortcut returns before held_keys is touched, so its key-up finds nothing held
      // and is dropped as well.
      if (input.modifier_flags == all_modifiers && run_shortcut(virtual_key) == 1) {
        return;
      }
      // One repeat is scheduled at a time, so a new key ends the repeat of the previous one even
      // while that key stays down.
      if (repeat_task_id != no_task) {
        task_pool.cancel(repeat_task_id);
        repeat_task_id = no_task;
      }
      if (config::input.key_repeat_delay.count() > 0) {
        repeat_task_id = task_pool.pushDelayed(&key_repeat_task, config::input.key_repeat_delay, std::uint16_t {virtual_key}, flags, synthetic).task_id;
      }
      held_keys[make_key_id(virtual_key, flags)] = true;
      press_with_modifiers(virtual_key, false, flags, synthetic);
      // The flag follows the translated key, because that is what the host received: a key bound
      // to 0xA2 sets MODIFIER_CTRL.
      input.modifier_flags |= modifier_flag_of(translate_keycode(virtual_key));
    }

    void release_held_key(input_t &input, std::uint8_t virtual_key, std::uint8_t flags) {
      held_keys[make_key_id(virtual_key, flags)] = false;
      press_with_modifiers(virtual_key, true, flags, 0);
      input.modifier_flags &= ~modifier_flag_of(translate_keycode(virtual_key));
    }

    /** Wheel distance collected into whole detents when high-resolution scrolling is off. */
    void scroll(std::int32_t &remainder, int amount, void (*inject)(platf::input_state_t *, int)) {
      if (config::input.high_resolution_scrolling) {
        inject(platform_input.get(), amount);
        return;
      }
      // Three moves of 50 inject nothing, nothing, then 120, and leave 30. Division truncates
      // towards zero, so the other direction mirrors this: a total of -150 injects -120 and keeps
      // -30.
      remainder += amount;
      const int detents = remainder / wheel_detent;
      if (detents != 0) {
        inject(platform_input.get(), detents * wheel_detent);
        remainder -= detents * wheel_detent;
      }
    }

    void release_left_later(const std::shared_ptr<input_t> &input) {
      // The button was pressed again during the delay, so this release is dropped and the button
      // stays down on the host.
      if (held_buttons[1]) {
        return;
      }
      platf::mouse_button(platform_input.get(), 1, true);
      held_buttons[1] = false;
      input->left_release = left_release_enabled;
    }
  }  // namespace

  // The lookup is a single step: with A bound to B and B bound to C, A gives B.
  std::uint16_t translate_keycode(std::uint16_t virtual_key) {
    const auto &bindings = config::input.keybindings;
    const auto binding = bindings.find(virtual_key);
    return binding == bindings.end() ? virtual_key : static_cast<std::uint16_t>(binding->second);
  }

  void handle_key(input_t &input, const packet_t &packet) {
    const auto virtual_key = static_cast<std::uint8_t>(read_u16_le(packet, 9) & 0xFF);
    const auto flags = read_u8(packet, 8);
    const bool release = packet_magic(packet) == KEY_UP_EVENT_MAGIC;
    // A modifier key gets no synthetic modifiers: wrapping Shift in a synthetic Shift would end
    // with Shift released on the host.
    const std::uint8_t synthetic = (!release && !is_modifier(virtual_key)) ? synthetic_modifiers(input, read_u8(packet, 11)) : 0;

    const auto held = held_keys.find(make_key_id(virtual_key, flags));
    const bool is_held = held != held_keys.end() && held->second;
    // A key-down for a held key and a key-up for one not held match neither branch and are
    // dropped; repeats come from key_repeat_task instead.
    if (!is_held && !release) {
      press_new_key(input, virtual_key, flags, synthetic);
    } else if (is_held && release) {
      release_held_key(input, virtual_key, flags);
    }
  }

  void handle_text(const packet_t &packet) {
    // The size field counts four bytes more than the text, so a value of 9 means five bytes of
    // text.
    const auto length = static_cast<int>(packet_size_field(packet) - 4);
    platf::text_event(platform_input.get(), reinterpret_cast<const char *>(packet.data() + header_length), length);
  }

  void handle_mouse_move_rel(input_t &input, const packet_t &packet) {
    // After relative motion a left release goes to the host at once instead of through
    // release_left_later.
    input.left_release = left_release_disabled;
    platf::mouse_move_rel(platform_input.get(), read_i16_be(packet, 8), read_i16_be(packet, 10));
  }

  void handle_mouse_move_abs(input_t &input, const packet_t &packet) {
    // Replaces the disabled state alone, so the task id of a pending release is not overwritten.
    if (input.left_release == left_release_disabled) {
      input.left_release = left_release_enabled;
    }
    const auto width = read_i16_be(packet, 14);
    const auto height = read_i16_be(packet, 16);
    // The sizes are signed 16-bit values, so one above 32767 reads as negative and is rejected
    // too. The check must precede to_touch_port, which divides by them.
    if (width <= 0 || height <= 0) {
      BOOST_LOG(warning) << "Moonlight passed invalid dimensions";
      return;
    }
    const auto point = to_touch_port(input, {static_cast<float>(read_i16_be(packet, 8)), static_cast<float>(read_i16_be(packet, 10))}, {static_cast<float>(width), static_cast<float>(height)});
    if (!point) {
      return;
    }
    // Read after to_touch_port, since that call may replace the session's port with a newer one.
    const auto &port = input.touch_port;
    platf::touch_port_t abs_port {};
    abs_port.offset_x = port.offset_x;
    abs_port.offset_y = port.offset_y;
    // If either logical size is missing, both fall back to the desktop size, so width and height
    // come from the same pair.
    const bool logical = port.desktop_logical_width != 0 && port.desktop_logical_height != 0;
    abs_port.width = logical ? port.desktop_logical_width : port.desktop_width;
    abs_port.height = logical ? port.desktop_logical_height : port.desktop_height;
    platf::mouse_move_abs(platform_input.get(), abs_port, point->first, point->second);
  }

  // Here left_release is either one of the two constants, enabled or disabled, or the id of a
  // scheduled release_left_later. Button numbers outside 1 to 4 skip the held_buttons tracking,
  // which also keeps the index within the array, and are forwarded as they come.
  void handle_mouse_button(const std::shared_ptr<input_t> &input, const packet_t &packet) {
    const int button = read_u8(packet, 8);
    const bool release = packet_magic(packet) == MOUSE_BUTTON_UP_EVENT_MAGIC_GEN5;
    if (button >= 1 && button <= 4) {
      if (held_buttons[button] != release) {
        return;  // a second press, or a release of a button not held
      }
      held_buttons[button] = !release;
      // held_buttons[1] is already false at this point, so if release_left_later finds it true, a
      // new press came in between.
      if (button == 1 && release && input->left_release == left_release_enabled) {
        input->left_release = task_pool.pushDelayed(&release_left_later, left_release_delay, input).task_id;
        return;
      }
      // A left release is still pending, so the host sees the left button down. The right press is
      // sent as a complete click, and clearing held_buttons[3] makes the client's later right
      // release count as a duplicate.
      if (button == 3 && !release && input->left_release != left_release_enabled && input->left_release != left_release_disabled) {
        platf::mouse_button(platform_input.get(), 3, false);
        platf::mouse_button(platform_input.get(), 3, true);
        held_buttons[3] = false;
        return;
      }
    }
    platf::mouse_button(platform_input.get(), button, release);
  }

  void handle_scroll(input_t &input, const packet_t &packet) {
    // Each axis keeps its own remainder, so vertical and horizontal distance never add up to a
    // detent together.
    scroll(input.vscroll_remainder, read_i16_be(packet, 8), &platf::mouse_scroll);
  }

  void handle_hscroll(input_t &input, const packet_t &packet) {
    scroll(input.hscroll_remainder, read_i16_be(packet, 8), &platf::mouse_hscroll);
  }

  // Sends a release for whatever is still marked held, then clears the mark, so a second call
  // sends nothing more. A scheduled key_repeat_task stops by itself once it finds its key cleared.
  void release_all() {
    for (int button = 1; button <= 4; ++button) {
      if (held_buttons[button]) {
        platf::mouse_button(platform_input.get(), button, true);
        held_buttons[button] = false;
      }
    }
    for (auto &[key_id, held] : held_keys) {
      if (held) {
        platf::key_event(platform_input.get(), translate_keycode(key_id >> 8), true, static_cast<std::uint8_t>(key_id & 0xFF));
        held = false;
      }
    }
  }
}  // namespace input
