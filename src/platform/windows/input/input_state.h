/**
 * @file src/platform/windows/input/input_state.h
 * @brief The Windows layout of the platform input object, its gamepad part
 *        and the per-session client context, and the one injection point
 *        of keyboard and mouse records.
 */
#pragma once

#include <array>
#include <cstdint>

#include <windows.h>
#include <winuser.h>

#include <ViGEm/Client.h>

#include "src/platform/input.h"

namespace platf {
  constexpr int gamepad_slot_count = 16;

  /** One virtual gamepad slot, indexed by the global gamepad index. */
  struct gamepad_context_t {
    PVIGEM_TARGET target = nullptr;  ///< owned, freed with vigem_target_free
    std::uint8_t client_relative_index = 0;
  };

  /** The gamepad part of the input object. */
  struct vigem_t {
    std::array<gamepad_context_t, gamepad_slot_count> slots {};
    PVIGEM_CLIENT client = nullptr;  ///< connected on the first attach
    bool bus_found_at_start = false;  ///< the start-up probe reached the bus driver
  };

  using create_synthetic_pointer_device_fn_t = HANDLE(WINAPI *)(int pointer_type, ULONG max_count, int feedback_mode);
  using inject_synthetic_pointer_input_fn_t = BOOL(WINAPI *)(HANDLE device, const void *pointer_info, UINT32 count);
  using destroy_synthetic_pointer_device_fn_t = void(WINAPI *)(HANDLE device);

  struct input_state_t {
    vigem_t vigem;
    create_synthetic_pointer_device_fn_t create_synthetic_pointer_device = nullptr;
    inject_synthetic_pointer_input_fn_t inject_synthetic_pointer_input = nullptr;
    destroy_synthetic_pointer_device_fn_t destroy_synthetic_pointer_device = nullptr;
  };

  /** A session's injection context; touch and pen devices join it with synthetic pointer input. */
  struct client_input_raw_t: deinit_t {
    explicit client_input_raw_t(input_state_t *input_object):
        input {input_object} {
    }

    /** Releases every key and button of the virtual keyboard and mouse. */
    ~client_input_raw_t() override;

    input_state_t *input;  ///< not owned
  };

  /**
   * @brief Hands one record to the HID backend. One failure message is
   *        logged per run of failures, the success message once per process.
   */
  void inject_input(const INPUT &input);

  /** Set 1 make code of each US English virtual key; 0 where none. */
  extern const std::array<std::uint8_t, 256> vk_to_scancode_table;
}  // namespace platf
