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

#include "src/core/thread_safe.h"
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

  /** Feedback message types. */
  enum gamepad_feedback_e : std::uint32_t {
    feedback_rumble = 0,
    feedback_rumble_triggers = 1,
    feedback_motion_event_state = 2,
    feedback_rgb_led = 3,
  };

  /** The session's "gamepad_feedback" queue. */
  using feedback_queue_t = safe::queue_post_t<gamepad_feedback_msg_t>;

  /** A virtual gamepad: its host-wide index and the client's own index of it. */
  struct pad_id_t {
    std::int32_t globalIndex = -1;
    std::uint8_t clientRelativeIndex = 0;
  };

  /** Capability bits of `pad_arrival_t`. */
  enum pad_capability_e : std::uint16_t {
    pad_capability_touchpad = 0x08,
    pad_capability_accelerometer = 0x10,
    pad_capability_gyroscope = 0x20,
    pad_capability_rgb_led = 0x80,
  };

  /** What the client reports of a new gamepad. */
  struct pad_arrival_t {
    std::uint8_t type = 0;  ///< 1 Xbox, 2 PlayStation, others unknown
    std::uint16_t capabilities = 0;
    std::uint32_t supportedButtons = 0;
  };

  /** Client button bits of `pad_state_t`. */
  enum pad_button_e : std::uint32_t {
    DPAD_UP = 0x0001,
    DPAD_DOWN = 0x0002,
    DPAD_LEFT = 0x0004,
    DPAD_RIGHT = 0x0008,
    START = 0x0010,
    BACK = 0x0020,
    LEFT_STICK = 0x0040,
    RIGHT_STICK = 0x0080,
    LEFT_BUTTON = 0x0100,
    RIGHT_BUTTON = 0x0200,
    HOME = 0x0400,
    BUTTON_A = 0x1000,
    BUTTON_B = 0x2000,
    BUTTON_X = 0x4000,
    BUTTON_Y = 0x8000,
    TOUCHPAD_BUTTON = 0x100000,
    MISC_BUTTON = 0x200000,
  };

  /** One state of a client gamepad. */
  struct pad_state_t {
    std::uint32_t buttonFlags = 0;
    std::uint8_t lt = 0;
    std::uint8_t rt = 0;
    std::int16_t lsX = 0;
    std::int16_t lsY = 0;
    std::int16_t rsX = 0;
    std::int16_t rsY = 0;

    bool operator==(const pad_state_t &) const = default;
  };

  /** Sensors of `pad_motion_t`. */
  enum pad_motion_type_e : std::uint8_t {
    motion_accelerometer = 1,  ///< m/s²
    motion_gyroscope = 2,  ///< degrees per second
  };

  struct pad_motion_t {
    pad_id_t id;
    std::uint8_t motionType = 0;
    float x = 0;
    float y = 0;
    float z = 0;
  };

  struct pad_battery_t {
    pad_id_t id;
    std::uint8_t state = 0;
    std::uint8_t percentage = 0;  ///< 255 when the client has no reading
  };

  struct pad_touch_t {
    pad_id_t id;
    std::uint8_t eventType = 0;
    std::uint32_t pointerId = 0;
    float x = 0;  ///< 0.0 to 1.0 across the touchpad
    float y = 0;
    float pressure = 0;
  };

  /**
   * @brief Plugs in a virtual gamepad of the type the `gamepad` setting and
   *        the arrival choose; its feedback goes to `feedback_queue`.
   * @return 0, or -1 when the bus cannot be reached or the gamepad not
   *         plugged in (logged).
   */
  int attach_gamepad(input_state_t *input, const pad_id_t &id, const pad_arrival_t &arrival, feedback_queue_t feedback_queue);

  /** Unplugs the gamepad of a global index; the bus goes with the last one. */
  void detach_gamepad(input_state_t *input, int global_index);

  /** Converts and sends a state; nothing without a gamepad at that index. */
  void update_gamepad_state(input_state_t *input, int global_index, const pad_state_t &state);

  /** DualShock 4 touchpad, motion and battery; nothing for other gamepads. */
  void gamepad_touch_event(input_state_t *input, const pad_touch_t &touch);
  void gamepad_motion_event(input_state_t *input, const pad_motion_t &motion);
  void gamepad_battery_event(input_state_t *input, const pad_battery_t &battery);
}  // namespace platf
