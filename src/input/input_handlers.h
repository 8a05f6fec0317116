/**
 * @file src/input/input_handlers.h
 * @brief The packet handlers the dispatcher calls and the process-wide
 *        state they share; worker thread only.
 */
#pragma once

#include <array>
#include <unordered_map>

#include "src/input/input.h"

namespace input {
  /** The platform input object every session injects through. */
  extern platf::input_t platform_input;

  /** Key identity (virtual key high byte, flags low byte) to held flag. */
  extern std::unordered_map<std::uint16_t, bool> held_keys;
  /** Held flags of mouse buttons 1-4, indexed by button number. */
  extern std::array<bool, 5> held_buttons;
  extern task_id_t repeat_task_id;

  void handle_key(input_t &input, const packet_t &packet);
  void handle_text(const packet_t &packet);
  void handle_mouse_move_rel(input_t &input, const packet_t &packet);
  void handle_mouse_move_abs(input_t &input, const packet_t &packet);
  void handle_mouse_button(const std::shared_ptr<input_t> &input, const packet_t &packet);
  void handle_scroll(input_t &input, const packet_t &packet);
  void handle_hscroll(input_t &input, const packet_t &packet);
  void handle_touch(input_t &input, const packet_t &packet);
  void handle_pen(input_t &input, const packet_t &packet);

  /** Global gamepad ids 0-15 in use by any session, bit n for id n. */
  extern std::uint16_t pad_id_mask;

  void handle_gamepad_state(const std::shared_ptr<input_t> &input, const packet_t &packet);
  void handle_gamepad_arrival(input_t &input, const packet_t &packet);
  void handle_gamepad_touch(input_t &input, const packet_t &packet);
  void handle_gamepad_motion(input_t &input, const packet_t &packet);
  void handle_gamepad_battery(input_t &input, const packet_t &packet);

  /** Releases held buttons 1-4, then every held key. */
  void release_all();
}  // namespace input
