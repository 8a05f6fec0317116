/**
 * @file src/input/gamepad.cpp
 * @brief Client gamepads: global ids shared by every session, state
 *        packets, guide emulation from a long back press, and the arrival,
 *        touchpad, motion and battery packets.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/input/input_handlers.h"

namespace input {
  std::uint16_t pad_id_mask = 0;

  namespace {
    using namespace std::literals;

    constexpr std::uint32_t back_button = platf::BACK;
    constexpr std::uint32_t guide_button = platf::HOME;
    constexpr auto guide_press_length = 100ms;

    /** Takes the lowest free global id; -1 when all are in use. */
    int take_global_id() {
      for (int id = 0; id < gamepad_count; ++id) {
        if (!(pad_id_mask & (1u << id))) {
          pad_id_mask |= static_cast<std::uint16_t>(1u << id);
          return id;
        }
      }
      return -1;
    }

    void free_global_id(int id) {
      pad_id_mask &= static_cast<std::uint16_t>(~(1u << id));
    }

    /** Plugs in a virtual gamepad for client gamepad n; false when no id is free or the attach fails. */
    bool attach(input_t &input, int n, const platf::pad_arrival_t &arrival) {
      const int global_id = take_global_id();
      if (global_id < 0) {
        return false;
      }
      const platf::pad_id_t id {global_id, static_cast<std::uint8_t>(n)};
      if (platf::attach_gamepad(platform_input.get(), id, arrival, input.feedback_queue) != 0) {
        free_global_id(global_id);
        return false;
      }
      input.pad_slots[n].global_id = global_id;
      return true;
    }

    void cancel_task(task_id_t &task) {
      if (task != no_task) {
        task_pool.cancel(task);
        task = no_task;
      }
    }

    /** Frees a used slot; a pending guide press or release goes with it, so a later gamepad there gets none. */
    void release_slot(gamepad_t &slot) {
      cancel_task(slot.guide_timer);
      cancel_task(slot.guide_release);
      release_gamepad(slot.global_id);
      slot.global_id = -1;
    }

    void send_state(gamepad_t &slot) {
      platf::update_gamepad_state(platform_input.get(), slot.global_id, slot.last_state);
    }

    /** The end of the emulated guide press. */
    void release_guide(const std::shared_ptr<input_t> &input, int n) {
      auto &slot = input->pad_slots[n];
      slot.guide_release = no_task;
      if (slot.global_id == -1) {
        return;
      }
      slot.last_state.buttonFlags &= ~guide_button;
      send_state(slot);
    }

    /**
     * @brief Ends the client's back press and presses guide; the release is
     *        a task of its own 100 ms later, so the worker that carries every
     *        session's input and timers is not held meanwhile.
     */
    void emulate_guide(const std::shared_ptr<input_t> &input, int n) {
      auto &slot = input->pad_slots[n];
      slot.guide_timer = no_task;
      if (slot.global_id == -1) {
        return;
      }
      slot.last_state.buttonFlags &= ~back_button;
      slot.back_state = button_state_e::UP;
      send_state(slot);
      slot.last_state.buttonFlags |= guide_button;
      send_state(slot);
      cancel_task(slot.guide_release);
      slot.guide_release = task_pool.pushDelayed([input, n] { release_guide(input, n); }, guide_press_length).task_id;
    }

    void track_back_button(const std::shared_ptr<input_t> &input, int n, std::uint16_t packet_buttons, platf::pad_state_t &state) {
      auto &slot = input->pad_slots[n];
      const bool had_back = slot.last_state.buttonFlags & back_button;
      if (slot.back_state == button_state_e::UP) {
        if (!(packet_buttons & back_button)) {
          slot.back_state = button_state_e::NONE;
        }
        state.buttonFlags &= ~back_button;
        if (had_back) {
          cancel_task(slot.guide_timer);
        }
        return;
      }
      const bool has_back = state.buttonFlags & back_button;
      if (has_back == had_back) {
        return;
      }
      const auto timeout = config::input.back_button_timeout;
      if (has_back && timeout.count() >= 0) {
        cancel_task(slot.guide_timer);
        slot.guide_timer = task_pool.pushDelayed([input, n] { emulate_guide(input, n); }, timeout).task_id;
      } else if (!has_back) {
        cancel_task(slot.guide_timer);
      }
    }

    platf::pad_state_t state_of(const packet_t &packet) {
      platf::pad_state_t state;
      state.buttonFlags = static_cast<std::uint32_t>(read_u16_le(packet, 30)) << 16 | read_u16_le(packet, 16);
      state.lt = read_u8(packet, 18);
      state.rt = read_u8(packet, 19);
      state.lsX = read_i16_le(packet, 20);
      state.lsY = read_i16_le(packet, 22);
      state.rsX = read_i16_le(packet, 24);
      state.rsY = read_i16_le(packet, 26);
      return state;
    }

    /** The slot an extension packet names; nullptr (warned) when out of range or free. */
    gamepad_t *used_slot(input_t &input, const packet_t &packet) {
      const int n = read_u8(packet, 8);
      if (n >= gamepad_count) {
        BOOST_LOG(warning) << "ControllerNumber out of range [" << n << ']';
        return nullptr;
      }
      auto &slot = input.pad_slots[n];
      if (slot.global_id == -1) {
        BOOST_LOG(warning) << "ControllerNumber [" << n << "] not allocated";
        return nullptr;
      }
      return &slot;
    }
  }  // namespace

  void release_gamepad(int global_id) {
    platf::update_gamepad_state(platform_input.get(), global_id, {});
    platf::detach_gamepad(platform_input.get(), global_id);
    free_global_id(global_id);
  }

  void handle_gamepad_state(const std::shared_ptr<input_t> &input, const packet_t &packet) {
    const int n = read_i16_le(packet, 10);
    if (n < 0 || n >= gamepad_count) {
      BOOST_LOG(warning) << "ControllerNumber out of range [" << n << ']';
      return;
    }
    auto &slot = input->pad_slots[n];
    if (!(read_u16_le(packet, 12) & (1u << n))) {
      if (slot.global_id == -1) {
        BOOST_LOG(warning) << "ControllerNumber [" << n << "] not allocated";
        return;
      }
      release_slot(slot);
      return;
    }
    if (slot.global_id == -1 && !attach(*input, n, {})) {
      return;
    }
    auto state = state_of(packet);
    track_back_button(input, n, read_u16_le(packet, 16), state);
    if (slot.guide_release != no_task) {
      // The emulated guide press lasts its full length whatever comes meanwhile.
      state.buttonFlags |= guide_button;
    }
    platf::update_gamepad_state(platform_input.get(), slot.global_id, state);
    slot.last_state = state;
  }

  void handle_gamepad_arrival(input_t &input, const packet_t &packet) {
    const int n = read_u8(packet, 8);
    if (n >= gamepad_count) {
      BOOST_LOG(warning) << "ControllerNumber out of range [" << n << ']';
      return;
    }
    if (input.pad_slots[n].global_id != -1) {
      BOOST_LOG(warning) << "ControllerNumber already allocated [" << n << ']';
      return;
    }
    attach(input, n, {read_u8(packet, 9), read_u16_le(packet, 10), read_u32_le(packet, 12)});
  }

  void handle_gamepad_touch(input_t &input, const packet_t &packet) {
    const auto *slot = used_slot(input, packet);
    if (!slot) {
      return;
    }
    platf::pad_touch_t touch;
    touch.id = {slot->global_id, read_u8(packet, 8)};
    touch.eventType = read_u8(packet, 9);
    touch.pointerId = read_u32_le(packet, 12);
    touch.x = clamp_unit(read_f32_le(packet, 16));
    touch.y = clamp_unit(read_f32_le(packet, 20));
    touch.pressure = clamp_unit(read_f32_le(packet, 24));
    platf::gamepad_touch_event(platform_input.get(), touch);
  }

  void handle_gamepad_motion(input_t &input, const packet_t &packet) {
    const auto *slot = used_slot(input, packet);
    if (!slot) {
      return;
    }
    platf::pad_motion_t motion;
    motion.id = {slot->global_id, read_u8(packet, 8)};
    motion.motionType = read_u8(packet, 9);
    motion.x = read_f32_le(packet, 12);
    motion.y = read_f32_le(packet, 16);
    motion.z = read_f32_le(packet, 20);
    platf::gamepad_motion_event(platform_input.get(), motion);
  }

  void handle_gamepad_battery(input_t &input, const packet_t &packet) {
    const auto *slot = used_slot(input, packet);
    if (!slot) {
      return;
    }
    platf::pad_battery_t battery;
    battery.id = {slot->global_id, read_u8(packet, 8)};
    battery.state = read_u8(packet, 9);
    battery.percentage = read_u8(packet, 10);
    platf::gamepad_battery_event(platform_input.get(), battery);
  }

  input_t::~input_t() {
    // Runs on whichever thread drops the last reference: the platform work
    // goes to the worker, which alone touches gamepads and refresh tasks.
    std::shared_ptr<platf::client_input_raw_t> context {std::move(client_context)};
    if (!task_pool.running()) {
      context.reset();
    } else if (context) {
      task_pool.push([context = std::move(context)] {});
    }
    for (auto &slot : pad_slots) {
      if (slot.global_id == -1) {
        continue;
      }
      task_pool.push([global_id = slot.global_id] { release_gamepad(global_id); });
    }
  }
}  // namespace input
