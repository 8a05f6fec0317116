/**
 * @file tests/input/platform_recorder.cpp
 * @brief The recording stand-in of the platform input calls.
 */
#include "tests/input/platform_recorder.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace platf {
  // Defines the platform input functions so that the input logic runs without real devices. Most
  // calls are turned into one line of text and appended to a shared list, which a test drains with
  // take_platform_calls and compares with the lines it expects. The gamepad choices and the attach
  // result are answered from values a test can set beforehand. One mutex covers the list and both
  // answers, since calls may come from a worker thread while the test thread reads. Creating or
  // freeing the input state and asking for capabilities or choices leave no line.
  struct input_state_t {};

  // Empty, but complete here, so that new and delete work on a type the input logic handles
  // through pointers.
  struct client_input_raw_t {};
}  // namespace platf

namespace {
  std::mutex record_mutex;
  std::vector<std::string> recorded_calls;
  // This and the attach result keep what a test sets until another call replaces it; taking the
  // recorded calls does not reset them.
  std::vector<platf::gamepad_choice_t> answered_choices {{"auto", true, ""}, {"x360", true, ""}, {"ds4", true, ""}};
  int answered_attach_result = 0;

  void record(std::string call) {
    // The caller has already built the text, so the lock is held just for the append. The lines
    // therefore stand in the order in which the threads got the lock.
    std::lock_guard lock {record_mutex};
    recorded_calls.push_back(std::move(call));
  }

  const char *direction(bool release) {
    return release ? "up" : "down";
  }
}  // namespace

namespace test_support {
  std::vector<std::string> take_platform_calls() {
    std::lock_guard lock {record_mutex};
    // Hands over the list and leaves an empty one in a single step under the lock, so a call made
    // meanwhile lands in this take or the next and is not lost.
    return std::exchange(recorded_calls, {});
  }

  void set_gamepad_choices(std::vector<platf::gamepad_choice_t> choices) {
    std::lock_guard lock {record_mutex};
    answered_choices = std::move(choices);
  }

  void set_attach_result(int result) {
    std::lock_guard lock {record_mutex};
    answered_attach_result = result;
  }
}  // namespace test_support

namespace platf {
  void free_input(input_state_t *input) {
    // Deleting a null pointer does nothing, so null is accepted.
    delete input;
  }

  input_t create_input() {
    return input_t {new input_state_t};
  }

  int input_caps() {
    return 0;
  }

  void client_input_deleter_t::operator()(client_input_raw_t *context) const {
    // Leaves a line so a test can see when the context goes away relative to other calls; its
    // creation is not recorded.
    record("client_input_destroyed");
    delete context;
  }

  client_input_t new_client_input(input_state_t *) {
    return client_input_t {new client_input_raw_t};
  }

  void mouse_move_abs(input_state_t *, const touch_port_t &port, float x, float y) {
    // Floats print in their shortest form, so 30.0f reads 30 and not 30.000000. Expected lines
    // must be written that way.
    record(fmt::format("mouse_move_abs {}x{}+{}+{} {} {}", port.width, port.height, port.offset_x, port.offset_y, x, y));
  }

  void mouse_move_rel(input_state_t *, int delta_x, int delta_y) {
    record(fmt::format("mouse_move_rel {} {}", delta_x, delta_y));
  }

  void mouse_button(input_state_t *, int button, bool release) {
    record(fmt::format("mouse_button {} {}", button, direction(release)));
  }

  void mouse_scroll(input_state_t *, int distance) {
    record(fmt::format("mouse_scroll {}", distance));
  }

  void mouse_hscroll(input_state_t *, int distance) {
    record(fmt::format("mouse_hscroll {}", distance));
  }

  void key_event(input_state_t *, std::uint16_t modcode, bool release, std::uint8_t flags) {
    // The code and flags are hexadecimal with at least two digits: 'A' pressed without flags reads
    // key_event 41 down 00.
    record(fmt::format("key_event {:02X} {} {:02X}", modcode, direction(release), flags));
  }

  void text_event(input_state_t *, const char *utf8, int size) {
    // Takes the length from size and does not look for a terminating zero. A negative size would
    // turn into a huge length in the cast.
    record(fmt::format("text_event {}", std::string(utf8, static_cast<std::size_t>(size))));
  }

  void touch_event(client_input_raw_t *, const touch_port_t &port, const touch_input_t &touch) {
    record(fmt::format("touch_event {}x{}+{}+{} {} {} {} {}", port.width, port.height, port.offset_x, port.offset_y, touch.eventType, touch.pointerId, touch.x, touch.y));
  }

  void pen_event(client_input_raw_t *, const touch_port_t &port, const pen_input_t &pen) {
    record(fmt::format("pen_event {}x{}+{}+{} {} {} {}", port.width, port.height, port.offset_x, port.offset_y, pen.eventType, pen.x, pen.y));
  }

  int attach_gamepad(input_state_t *, const pad_id_t &id, const pad_arrival_t &arrival, feedback_queue_t) {
    record(fmt::format("attach_gamepad {} {} type={} caps={:04X} buttons={:08X}", id.globalIndex, id.clientRelativeIndex, arrival.type, arrival.capabilities, arrival.supportedButtons));
    // Locked only after record has returned, because record takes the same non-recursive mutex and
    // would otherwise block forever. The attempt is recorded whether or not the answer is a
    // failure.
    std::lock_guard lock {record_mutex};
    return answered_attach_result;
  }

  void detach_gamepad(input_state_t *, int global_index) {
    record(fmt::format("detach_gamepad {}", global_index));
  }

  void update_gamepad_state(input_state_t *, int global_index, const pad_state_t &state) {
    // Buttons are padded to eight hex digits; triggers and sticks are plain decimals.
    record(fmt::format("update_gamepad_state {} {:08X} {} {} {} {} {} {}", global_index, state.buttonFlags, state.lt, state.rt, state.lsX, state.lsY, state.rsX, state.rsY));
  }

  void gamepad_touch_event(input_state_t *, const pad_touch_t &touch) {
    record(fmt::format("gamepad_touch_event {} {} {} {} {} {} {}", touch.id.globalIndex, touch.id.clientRelativeIndex, touch.eventType, touch.pointerId, touch.x, touch.y, touch.pressure));
  }

  void gamepad_motion_event(input_state_t *, const pad_motion_t &motion) {
    record(fmt::format("gamepad_motion_event {} {} {} {} {} {}", motion.id.globalIndex, motion.id.clientRelativeIndex, motion.motionType, motion.x, motion.y, motion.z));
  }

  void gamepad_battery_event(input_state_t *, const pad_battery_t &battery) {
    record(fmt::format("gamepad_battery_event {} {} {} {}", battery.id.globalIndex, battery.id.clientRelativeIndex, battery.state, battery.percentage));
  }

  std::vector<gamepad_choice_t> gamepad_choices(input_state_t *) {
    std::lock_guard lock {record_mutex};
    // Returns a copy made under the lock, so a later set_gamepad_choices does not change what the
    // caller holds.
    return answered_choices;
  }
}  // namespace platf
