/**
 * @file src/platform/input.h
 * @brief The platform side of input injection: the process-wide input
 *        object, the capabilities advertised to clients, the per-session
 *        client context and the keyboard, mouse, text, touch and pen events.
 *
 * The events run on the task-pool worker; `create_input` and `free_input`
 * on the main thread. None of the events reports failure to its caller:
 * they log where they fail.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/deinit.h"

namespace platf {
  /** The platform input object; its layout belongs to the platform. */
  struct input_state_t;

  /** Destroys the input object; nothing for nullptr. */
  void free_input(input_state_t *input);

  struct input_deleter_t {
    void operator()(input_state_t *input) const {
      free_input(input);
    }
  };

  using input_t = std::unique_ptr<input_state_t, input_deleter_t>;

  /** Creates the input object: probes the gamepad bus (logged when missing) and finds the synthetic pointer entry points. */
  input_t create_input();

  /** Capability bits of `input_caps`. */
  enum input_cap_bits : int {
    pen_touch = 1,  ///< native pen and touch input is injected
    controller_touch = 2,  ///< a gamepad with a touchpad can be emulated
  };

  /** The capability bits the host advertises to clients in DESCRIBE. */
  int input_caps();

  /** The target rectangle of absolute pointer input, in desktop pixels. */
  struct touch_port_t {
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t reserved_width = 0;  ///< always 0 from the touch-port mapping
    std::int32_t reserved_height = 0;  ///< always 0 from the touch-port mapping
  };

  /** One touch contact, positions relative to the logical touch port. */
  struct touch_input_t {
    std::uint8_t eventType = 0;
    std::uint16_t rotation = 0;  ///< degrees 0-359, 0xFFFF when not reported
    std::uint32_t pointerId = 0;
    float x = 0;
    float y = 0;
    float pressureOrDistance = 0;
    float contactAreaMajor = 0;
    float contactAreaMinor = 0;
  };

  /** One pen sample, positions relative to the logical touch port. */
  struct pen_input_t {
    std::uint8_t eventType = 0;
    std::uint8_t toolType = 0;
    std::uint8_t penButtons = 0;
    std::uint8_t tilt = 0;  ///< degrees, 0xFF when not reported
    std::uint16_t rotation = 0;
    float x = 0;
    float y = 0;
    float pressureOrDistance = 0;
    float contactAreaMajor = 0;
    float contactAreaMinor = 0;
  };

  /** A session's injection state (synthetic touch and pen devices); its layout belongs to the platform. */
  struct client_input_raw_t;

  /** Destroying a context releases every key and button of the virtual keyboard and mouse. */
  struct client_input_deleter_t {
    void operator()(client_input_raw_t *context) const;
  };

  using client_input_t = std::unique_ptr<client_input_raw_t, client_input_deleter_t>;

  /** A fresh context for one session; it refers to `input` without owning it. */
  client_input_t new_client_input(input_state_t *input);

  void mouse_move_abs(input_state_t *input, const touch_port_t &touch_port, float x, float y);
  void mouse_move_rel(input_state_t *input, int delta_x, int delta_y);
  /** Button 1 left, 2 middle, 3 right, 4 first extra, any other the second extra button. */
  void mouse_button(input_state_t *input, int button, bool release);
  /** Distance in units of 120 per notch. */
  void mouse_scroll(input_state_t *input, int distance);
  void mouse_hscroll(input_state_t *input, int distance);
  /** A key by virtual-key code; flag bit 0 set means the code follows the client's own layout. */
  void key_event(input_state_t *input, std::uint16_t modcode, bool release, std::uint8_t flags);
  /** UTF-8 text of `size` bytes (not negative). */
  void text_event(input_state_t *input, const char *utf8, int size);

  void touch_event(client_input_raw_t *context, const touch_port_t &touch_port, const touch_input_t &touch);
  void pen_event(client_input_raw_t *context, const touch_port_t &touch_port, const pen_input_t &pen);

  /** A kind of virtual gamepad and whether it can be made. */
  struct gamepad_choice_t {
    std::string name;
    bool enabled = false;
    std::string reason;  ///< message key; empty when enabled
  };

  /**
   * @brief "auto", "x360" and "ds4", in that order. With an input object the
   *        last two follow its start-up bus probe, and each disabled entry
   *        is logged as a warning on every call; without one both are
   *        disabled and nothing is logged.
   */
  std::vector<gamepad_choice_t> gamepad_choices(input_state_t *input);

  /** Feedback for one client gamepad, sent to the client on the control stream. */
  struct gamepad_feedback_msg_t {
    std::uint32_t type;  ///< 0 rumble, 1 rumble triggers, 2 motion event state, 3 RGB LED, 4 adaptive triggers
    std::uint16_t id;  ///< the client-relative gamepad index

    union {
      struct {
        std::uint16_t lowfreq;
        std::uint16_t highfreq;
      } rumble;

      struct {
        std::uint16_t left_trigger;
        std::uint16_t right_trigger;
      } rumble_triggers;

      struct {
        std::uint16_t report_rate;
        std::uint8_t motion_type;
      } motion_event_state;

      struct {
        std::uint8_t r;
        std::uint8_t g;
        std::uint8_t b;
      } rgb_led;

      std::uint8_t bytes[26];
    } data;
  };

  static_assert(sizeof(gamepad_feedback_msg_t) == 32);
}  // namespace platf
