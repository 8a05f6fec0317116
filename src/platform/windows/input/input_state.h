/**
 * @file src/platform/windows/input/input_state.h
 * @brief The Windows layout of the platform input object, its gamepad part
 *        and the per-session client context, and the one injection point
 *        of keyboard and mouse records.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <variant>

#include <windows.h>
#include <winuser.h>

#include <ViGEm/Client.h>

#include "src/core/task_pool.h"
#include "src/platform/input.h"

namespace platf {
  constexpr int gamepad_slot_count = 16;

  using task_id_t = task_pool_util::TaskPool::task_id_t;

  /** One virtual gamepad slot, indexed by the global gamepad index. Worker thread only. */
  struct gamepad_context_t {
    PVIGEM_TARGET target = nullptr;  ///< owned, freed with vigem_target_free
    feedback_queue_t feedback_queue;  ///< the session's "gamepad_feedback" queue
    std::variant<XUSB_REPORT, DS4_REPORT_EX> report {};
    std::map<std::uint32_t, std::uint8_t> touch_contacts;  ///< client pointer id to DualShock 4 contact 0 or 1
    std::uint8_t free_contacts = 0;  ///< bit n set while contact n is free
    std::uint8_t client_relative_index = 0;
    task_id_t repeat_task = 0;  ///< pending DualShock 4 resend, 0 for none
    task_pool_util::TaskPool::time_point_t last_report_ts {};
    gamepad_feedback_msg_t last_rumble {};
    gamepad_feedback_msg_t last_rgb_led {};
  };

  /** The gamepad part of the input object. */
  struct vigem_t {
    std::array<gamepad_context_t, gamepad_slot_count> slots {};
    PVIGEM_CLIENT client = nullptr;  ///< connected on the first attach
    bool bus_found_at_start = false;  ///< the start-up probe reached the bus driver

    /** Queues a rumble message for the slot of `target` unless it repeats the last one; motors × 256. */
    void rumble(PVIGEM_TARGET target, std::uint8_t large_motor, std::uint8_t small_motor);

    /** Queues an RGB LED message for the slot of `target` unless it repeats the last one. */
    void set_rgb_led(PVIGEM_TARGET target, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  };

  /** Sends the slot's DualShock 4 report and re-arms its resend 100 ms later; no resend after a failed send. */
  void ds4_update_state(vigem_t &vigem, int global_index);

  /** Cancels the slot's pending DualShock 4 resend. */
  void cancel_ds4_resend(gamepad_context_t &slot);

  /** The slot of a DualShock 4 at `global_index`, or nullptr. */
  gamepad_context_t *find_ds4_slot(input_state_t *input, int global_index);

  using create_synthetic_pointer_device_fn_t = HSYNTHETICPOINTERDEVICE(WINAPI *)(POINTER_INPUT_TYPE pointer_type, ULONG max_count, POINTER_FEEDBACK_MODE mode);
  using inject_synthetic_pointer_input_fn_t = BOOL(WINAPI *)(HSYNTHETICPOINTERDEVICE device, const POINTER_TYPE_INFO *pointer_info, UINT32 count);
  using destroy_synthetic_pointer_device_fn_t = void(WINAPI *)(HSYNTHETICPOINTERDEVICE device);

  struct input_state_t {
    vigem_t vigem;
    create_synthetic_pointer_device_fn_t create_synthetic_pointer_device = nullptr;
    inject_synthetic_pointer_input_fn_t inject_synthetic_pointer_input = nullptr;
    destroy_synthetic_pointer_device_fn_t destroy_synthetic_pointer_device = nullptr;
  };

  /** Touch contacts one session can hold at once. */
  constexpr int touch_slot_count = 10;

  /**
   * @brief A session's injection context: its synthetic touch and pen
   *        devices, their pointer records and refresh tasks. Worker thread
   *        only, destruction included.
   */
  struct client_input_raw_t: deinit_t {
    explicit client_input_raw_t(input_state_t *input_object):
        input {input_object} {
    }

    client_input_raw_t(const client_input_raw_t &) = delete;
    client_input_raw_t &operator=(const client_input_raw_t &) = delete;

    /** Releases every key and button of the virtual keyboard and mouse, stops the refreshes and destroys the devices. */
    ~client_input_raw_t() override;

    input_state_t *input;  ///< not owned
    HSYNTHETICPOINTERDEVICE pen = nullptr;
    POINTER_TYPE_INFO pen_info {};
    task_id_t pen_repeat_task = 0;
    HSYNTHETICPOINTERDEVICE touch = nullptr;
    std::array<POINTER_TYPE_INFO, touch_slot_count> touch_info {};
    int active_touch_slots = 0;  ///< the active records are always the first ones
    task_id_t touch_repeat_task = 0;
  };

  /** Applies an event's pointer flags (and pixel location where it sets one) to a record. */
  void pointer_flags_for_event(POINTER_INFO &pointer, const touch_port_t &touch_port, std::uint8_t event_type, float x, float y);

  /** The touch record of a pointer id, taking a free one for a new contact; nullptr when all are active. */
  POINTER_TYPE_INFO *pointer_slot_for_event(client_input_raw_t &context, std::uint32_t pointer_id, std::uint8_t event_type);

  /** Moves the active touch records to the front, in order, and counts them. */
  void compact_touch_slots(client_input_raw_t &context);

  /** Injects every active contact as cancelled and clears all records. */
  void cancel_all_active_touches(client_input_raw_t &context);

  /** The 50 ms refreshes, run by the task pool; each queues itself again. */
  void repeat_touch(client_input_raw_t &context);
  void repeat_pen(client_input_raw_t &context);

  /**
   * @brief Hands one record to the HID backend. One failure message is
   *        logged per run of failures, the success message once per process.
   */
  void inject_input(const INPUT &input);

  /** Set 1 make code of each US English virtual key; 0 where none. */
  extern const std::array<std::uint8_t, 256> vk_to_scancode_table;
}  // namespace platf
