/**
 * @file src/platform/windows/input/gamepad.cpp
 * @brief Virtual Xbox 360 and DualShock 4 controllers over ViGEmBus: the
 *        type choice, plugging in and out, state conversion, the DualShock 4
 *        resend and rumble and light-bar feedback for the client.
 */
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/platform/windows/input/input_state.h"

namespace platf {
  namespace {
    using namespace std::literals;

    // How long a DualShock 4 report may stand before `ds4_update_state` sends it again with a
    // newer time stamp, even if the client sends nothing.
    constexpr auto ds4_resend_delay = 100ms;
    // Nanoseconds per step of the report's 16-bit time stamp, which therefore wraps after 65536 *
    // 5333 ns, about 349.5 ms. The resend delay stays well below that.
    constexpr std::int64_t ds4_timestamp_unit_ns = 5333;
    constexpr std::uint16_t motion_report_rate_hz = 100;
    // One bit per touchpad contact, set while the contact is free; the touch handling takes and
    // returns these bits.
    constexpr std::uint8_t both_contacts_free = 0b11;

    // The buttons start at 0x0010 because the low four bits of the same word hold the D-pad
    // direction as a number, not as flags.
    enum ds4_button_e : std::uint16_t {
      DS4_BUTTON_SQUARE = 0x0010,
      DS4_BUTTON_CROSS = 0x0020,
      DS4_BUTTON_CIRCLE = 0x0040,
      DS4_BUTTON_TRIANGLE = 0x0080,
      DS4_BUTTON_SHOULDER_LEFT = 0x0100,
      DS4_BUTTON_SHOULDER_RIGHT = 0x0200,
      DS4_BUTTON_TRIGGER_LEFT = 0x0400,
      DS4_BUTTON_TRIGGER_RIGHT = 0x0800,
      DS4_BUTTON_SHARE = 0x1000,
      DS4_BUTTON_OPTIONS = 0x2000,
      DS4_BUTTON_THUMB_LEFT = 0x4000,
      DS4_BUTTON_THUMB_RIGHT = 0x8000,
    };

    enum ds4_special_e : std::uint8_t {
      DS4_SPECIAL_PS = 0x01,
      DS4_SPECIAL_TOUCHPAD = 0x02,
    };

    // Not copied from the client's flags but set by `x360_report` from HOME or MISC_BUTTON.
    constexpr std::uint16_t x360_guide = 0x0400;
    constexpr std::uint32_t x360_copied_buttons = 0xF3FF;  // all but guide (0x0400) and 0x0800

    std::string status_hex(VIGEM_ERROR status) {
      return fmt::format("{:08X}", static_cast<std::uint32_t>(status));
    }

    bool has_motion_sensors(const pad_arrival_t &arrival) {
      return arrival.capabilities & (pad_capability_accelerometer | pad_capability_gyroscope);
    }

    bool has_touchpad(const pad_arrival_t &arrival) {
      return arrival.capabilities & pad_capability_touchpad;
    }

    /** The emulated type, logged with the reason for the choice. */
    VIGEM_TARGET_TYPE choose_type(int global_index, const pad_arrival_t &arrival) {
      const auto &settings = config::input;
      auto choose = [&](VIGEM_TARGET_TYPE type, const char *text) {
        BOOST_LOG(info) << "Gamepad " << global_index << text;
        return type;
      };
      // The manual setting beats whatever the client reports. Any value other than "x360" and
      // "ds4" falls through to the automatic choice.
      if (settings.gamepad == "x360") {
        return choose(Xbox360Wired, " will be Xbox 360 controller (manual selection)");
      }
      if (settings.gamepad == "ds4") {
        return choose(DualShock4Wired, " will be DualShock 4 controller (manual selection)");
      }
      // The reported type is asked before the capabilities: a gamepad of type 1 with motion
      // sensors still becomes an Xbox 360 controller, and `warn_unusable_features` then logs the
      // loss.
      if (arrival.type == 2) {
        return choose(DualShock4Wired, " will be DualShock 4 controller (auto-selected by client-reported type)");
      }
      if (arrival.type == 1) {
        return choose(Xbox360Wired, " will be Xbox 360 controller (auto-selected by client-reported type)");
      }
      // Reached only when the client reported neither type 1 nor type 2; each capability counts
      // only if its setting is on.
      if (settings.motion_as_ds4 && has_motion_sensors(arrival)) {
        return choose(DualShock4Wired, " will be DualShock 4 controller (auto-selected by motion sensor presence)");
      }
      if (settings.touchpad_as_ds4 && has_touchpad(arrival)) {
        return choose(DualShock4Wired, " will be DualShock 4 controller (auto-selected by touchpad presence)");
      }
      return choose(Xbox360Wired, " will be Xbox 360 controller (default)");
    }

    /** Warns about what the chosen type cannot carry of the client's gamepad. */
    void warn_unusable_features(int global_index, VIGEM_TARGET_TYPE type, const pad_arrival_t &arrival) {
      auto warn = [&](const char *text) {
        BOOST_LOG(warning) << "Gamepad " << global_index << text;
      };
      if (type == Xbox360Wired) {
        if (has_motion_sensors(arrival)) {
          warn(" has motion sensors, but they are not usable when emulating an Xbox 360 controller");
        }
        if (has_touchpad(arrival)) {
          warn(" has a touchpad, but it is not usable when emulating an Xbox 360 controller");
        }
        if (arrival.capabilities & pad_capability_rgb_led) {
          warn(" has an RGB LED, but it is not usable when emulating an Xbox 360 controller");
        }
        return;
      }
      if (!has_motion_sensors(arrival)) {
        warn(" is emulating a DualShock 4 controller, but the client gamepad doesn't have motion sensors active");
      }
      if (!has_touchpad(arrival)) {
        warn(" is emulating a DualShock 4 controller, but the client gamepad doesn't have a touchpad");
      }
    }

    /** A DualShock 4 lying still with nothing pressed and no contact. */
    DS4_REPORT_EX initial_ds4_report() {
      // Starts from all zeros, so fields not set here, such as the time stamp, the triggers and
      // the touch positions, begin at 0.
      DS4_REPORT_EX report {};
      auto &fields = report.Report;
      fields.bThumbLX = fields.bThumbLY = fields.bThumbRX = fields.bThumbRY = 0x80;
      fields.wButtons = 0x0008;  // D-pad released
      fields.bBatteryLvl = 0xFF;
      // These are the calibrated values of a gamepad at rest with 1 g on the Y axis, as
      // `gamepad_motion_event` would compute them: Y is (8192 - 42) / 1.014614 = 8032, X is -297 /
      // 1.010796 = -293 and Z is -512 / 1.024768 = -499.
      fields.wGyroX = 1;
      fields.wAccelX = -293;
      fields.wAccelY = 8032;
      fields.wAccelZ = -499;
      fields.bBatteryLvlSpecial = 0x1A;
      fields.bTouchPacketsN = 1;
      // The top bit marks a contact as lifted. Left at 0, both contacts would read as fingers
      // resting in the corner of the touchpad.
      fields.sCurrentTouch.bIsUpTrackingNum1 = fields.sCurrentTouch.bIsUpTrackingNum2 = 0x80;
      for (auto &previous : fields.sPreviousTouch) {
        previous.bIsUpTrackingNum1 = previous.bIsUpTrackingNum2 = 0x80;
      }
      return report;
    }

    gamepad_feedback_msg_t feedback_message(std::uint32_t type, std::uint8_t client_relative_index) {
      gamepad_feedback_msg_t message;
      // Clears padding and unused union bytes too. `same_message` compares whole objects byte by
      // byte, so leftover bytes would make equal messages look different.
      std::memset(&message, 0, sizeof(message));
      message.type = type;
      message.id = client_relative_index;
      return message;
    }

    // Asks the client to report one sensor at 100 Hz, so a DualShock 4 needs one message for the
    // accelerometer and one for the gyroscope.
    gamepad_feedback_msg_t motion_event_state_message(std::uint8_t client_relative_index, std::uint8_t sensor) {
      auto message = feedback_message(feedback_motion_event_state, client_relative_index);
      message.data.motion_event_state.report_rate = motion_report_rate_hz;
      message.data.motion_event_state.motion_type = sensor;
      return message;
    }

    bool same_message(const gamepad_feedback_msg_t &a, const gamepad_feedback_msg_t &b) {
      return std::memcmp(&a, &b, sizeof(a)) == 0;
    }

    /** Connects the bus client on the first attach; false (logged) when the bus cannot be reached. */
    bool connect_bus(vigem_t &vigem) {
      // The connection is shared by all slots and stays open until `detach_gamepad` finds no
      // attached target left.
      if (vigem.client) {
        return true;
      }
      BOOST_LOG(debug) << "Connecting to ViGEmBus driver";
      vigem.client = vigem_alloc();
      // A failed allocation is given an error code of its own, so both failures take the same path
      // below.
      const VIGEM_ERROR status = vigem.client ? vigem_connect(vigem.client) : VIGEM_ERROR_BUS_NOT_FOUND;
      if (status == VIGEM_ERROR_NONE) {
        return true;
      }
      BOOST_LOG(warning) << "Couldn't setup connection to ViGEm for gamepad support [" << status_hex(status) << ']';
      vigem_free(vigem.client);
      // A null client is the mark of "not connected"; resetting it lets the next attach try again.
      vigem.client = nullptr;
      return false;
    }

    void replace_target(gamepad_context_t &slot, PVIGEM_TARGET target) {
      // A target can still be here when an earlier attach failed to add it to the bus or when the
      // slot was not detached; it is freed before its pointer is overwritten.
      if (slot.target) {
        vigem_target_free(slot.target);
      }
      slot.target = target;
    }

    // Compares pointers only and never looks into the target. A null target would match the first
    // empty slot, so `rumble` and `set_rgb_led` reject null themselves.
    gamepad_context_t *find_slot(vigem_t &vigem, PVIGEM_TARGET target) {
      for (auto &slot : vigem.slots) {
        if (slot.target == target) {
          return &slot;
        }
      }
      return nullptr;
    }

    // A target that was allocated but could not be added does not count, so it cannot keep the bus
    // connection open.
    bool any_target_attached(const vigem_t &vigem) {
      for (const auto &slot : vigem.slots) {
        if (slot.target && vigem_target_is_attached(slot.target)) {
          return true;
        }
      }
      return false;
    }

    void CALLBACK x360_notify(PVIGEM_CLIENT, PVIGEM_TARGET target, UCHAR large_motor, UCHAR small_motor, UCHAR, LPVOID user_data) {
      BOOST_LOG(debug) << "largeMotor: " << static_cast<int>(large_motor) << "\nsmallMotor: " << static_cast<int>(small_motor);
      auto *vigem = static_cast<vigem_t *>(user_data);
      // The callback touches no slot itself. The task looks the slot up by target when it runs,
      // and finds none if the slot has let go of that target meanwhile. `vigem` must outlive the
      // queued task.
      task_pool.push([vigem, target, large_motor, small_motor] {
        vigem->rumble(target, large_motor, small_motor);
      });
    }

    void CALLBACK ds4_notify(PVIGEM_CLIENT, PVIGEM_TARGET target, UCHAR large_motor, UCHAR small_motor, DS4_LIGHTBAR_COLOR color, LPVOID user_data) {
      BOOST_LOG(debug) << "largeMotor: " << static_cast<int>(large_motor) << "\nsmallMotor: " << static_cast<int>(small_motor)
                       << fmt::format("\nLED: {:02X} {:02X} {:02X}\n", color.Red, color.Green, color.Blue);
      auto *vigem = static_cast<vigem_t *>(user_data);
      task_pool.push([vigem, target, large_motor, small_motor] {
        vigem->rumble(target, large_motor, small_motor);
      });
      // Rumble and colour arrive together but are queued apart, since each has its own last
      // message to compare with: a change of colour alone sends no rumble message.
      task_pool.push([vigem, target, color] {
        vigem->set_rgb_led(target, color.Red, color.Green, color.Blue);
      });
    }

    /** Allocates the slot's target of `type`, sets its fresh report and, for a DualShock 4, asks for motion data. */
    void prepare_target(gamepad_context_t &slot, VIGEM_TARGET_TYPE type, const feedback_queue_t &feedback_queue) {
      if (type == DualShock4Wired) {
        // The target and the report alternative must change together. Later code asks the target
        // for its type and then calls std::get, which throws when the variant holds the other
        // report.
        replace_target(slot, vigem_target_ds4_alloc());
        slot.report = initial_ds4_report();
        // The queue comes as a parameter because `attach_gamepad` stores it in the slot only after
        // the target has been added.
        if (feedback_queue) {
          feedback_queue->push(motion_event_state_message(slot.client_relative_index, motion_accelerometer));
          feedback_queue->push(motion_event_state_message(slot.client_relative_index, motion_gyroscope));
        }
        // Matches the fresh report, in which both contacts are lifted; pointers of an earlier
        // session would otherwise keep contacts occupied.
        slot.touch_contacts.clear();
        slot.free_contacts = both_contacts_free;
        return;
      }
      replace_target(slot, vigem_target_x360_alloc());
      slot.report = XUSB_REPORT {};
    }

    void register_notification(vigem_t &vigem, gamepad_context_t &slot, VIGEM_TARGET_TYPE type) {
      const VIGEM_ERROR status = type == DualShock4Wired ? vigem_target_ds4_register_notification(vigem.client, slot.target, &ds4_notify, &vigem) :
                                                           vigem_target_x360_register_notification(vigem.client, slot.target, &x360_notify, &vigem);
      // Not fatal: the gamepad still passes input on, only without feedback for the client.
      if (status != VIGEM_ERROR_NONE) {
        BOOST_LOG(warning) << "Couldn't register notifications for rumble support [" << status_hex(status) << ']';
      }
    }

    bool valid_index(int global_index) {
      return global_index >= 0 && global_index < gamepad_slot_count;
    }

    XUSB_REPORT x360_report(const pad_state_t &state) {
      XUSB_REPORT report {};
      // The remaining bits have the same positions in both layouts and are copied as they are. The
      // mask also cuts off everything above 16 bits, where the client's extra buttons would not
      // fit the report.
      std::uint32_t buttons = state.buttonFlags & x360_copied_buttons;
      if (state.buttonFlags & (HOME | MISC_BUTTON)) {
        buttons |= x360_guide;
      }
      report.wButtons = static_cast<USHORT>(buttons);
      report.bLeftTrigger = state.lt;
      report.bRightTrigger = state.rt;
      report.sThumbLX = state.lsX;
      report.sThumbLY = state.lsY;
      report.sThumbRX = state.rsX;
      report.sThumbRY = state.rsY;
      return report;
    }

    // Directions are numbered clockwise from up (0) to up-left (7), and 8 means released. Of
    // opposite directions up beats down and right beats left, so up with left gives 7 and left
    // with right gives 2.
    std::uint16_t ds4_dpad(std::uint32_t buttons) {
      const bool up = buttons & DPAD_UP;
      const bool down = buttons & DPAD_DOWN;
      const bool left = buttons & DPAD_LEFT;
      const bool right = buttons & DPAD_RIGHT;
      if (up) {
        return right ? 1 : left ? 7 : 0;
      }
      if (down) {
        return right ? 3 : left ? 5 : 4;
      }
      return right ? 2 : left ? 6 : 8;
    }

    std::uint16_t ds4_buttons(const pad_state_t &state) {
      const std::pair<std::uint32_t, std::uint16_t> mapping[] = {
        {BUTTON_Y, DS4_BUTTON_TRIANGLE},
        {BUTTON_B, DS4_BUTTON_CIRCLE},
        {BUTTON_A, DS4_BUTTON_CROSS},
        {BUTTON_X, DS4_BUTTON_SQUARE},
        {LEFT_BUTTON, DS4_BUTTON_SHOULDER_LEFT},
        {RIGHT_BUTTON, DS4_BUTTON_SHOULDER_RIGHT},
        {BACK, DS4_BUTTON_SHARE},
        {START, DS4_BUTTON_OPTIONS},
        {LEFT_STICK, DS4_BUTTON_THUMB_LEFT},
        {RIGHT_STICK, DS4_BUTTON_THUMB_RIGHT},
      };
      std::uint16_t buttons = 0;
      for (auto [client_bit, ds4_bit] : mapping) {
        if (state.buttonFlags & client_bit) {
          buttons |= ds4_bit;
        }
      }
      // The DualShock 4 reports a trigger twice. The button bit is set from the first non-zero
      // value on, while `fill_ds4_report` writes the analogue value.
      if (state.lt) {
        buttons |= DS4_BUTTON_TRIGGER_LEFT;
      }
      if (state.rt) {
        buttons |= DS4_BUTTON_TRIGGER_RIGHT;
      }
      // The D-pad number fits the four bits below the buttons, so an OR joins them: BUTTON_A with
      // up and right gives 0x0020 | 1 = 0x0021.
      return static_cast<std::uint16_t>(buttons | ds4_dpad(state.buttonFlags));
    }

    std::uint8_t ds4_special(const pad_state_t &state) {
      std::uint8_t special = 0;
      if (state.buttonFlags & HOME) {
        special |= DS4_SPECIAL_PS;
      }
      if (state.buttonFlags & (TOUCHPAD_BUTTON | MISC_BUTTON)) {
        special |= DS4_SPECIAL_TOUCHPAD;
      }
      // Applies to the manual "ds4" setting only, not to an automatically chosen DualShock 4.
      // `ds4_buttons` still reports BACK as share, so one press then does both.
      const bool back_clicks_touchpad = config::input.gamepad == "ds4" && config::input.ds4_back_as_touchpad_click;
      if (back_clicks_touchpad && (state.buttonFlags & BACK)) {
        special |= DS4_SPECIAL_TOUCHPAD;
      }
      return special;
    }

    std::uint8_t ds4_stick_x(std::int16_t value) {
      // Maps the signed 16-bit range to one byte: -32768 gives 0, 0 gives 127 and 32767 gives
      // 65535 / 257 = 255.
      return static_cast<std::uint8_t>((value + 32768) / 257);
    }

    /** Inverted: up on the client (positive) is low on the DualShock 4. */
    std::uint8_t ds4_stick_y(std::int16_t value) {
      // The negative quotient wraps into a byte: 0 gives -127, stored as 129, and 32767 gives
      // -254, stored as 2. From -32768 up to -32510 the quotient is 0, which unchanged would mean
      // fully up, so full down is written as 255.
      const int quotient = (-32766 - value) / 257;
      return quotient == 0 ? 255 : static_cast<std::uint8_t>(quotient);
    }

    // Changes only buttons, triggers and sticks. Motion, battery and touch data stay in the same
    // report from their own events, so it must not be built anew here as `x360_report` does.
    void fill_ds4_report(DS4_REPORT_EX &report, const pad_state_t &state) {
      auto &fields = report.Report;
      fields.wButtons = ds4_buttons(state);
      fields.bSpecial = ds4_special(state);
      fields.bTriggerL = state.lt;
      fields.bTriggerR = state.rt;
      fields.bThumbLX = ds4_stick_x(state.lsX);
      fields.bThumbLY = ds4_stick_y(state.lsY);
      fields.bThumbRX = ds4_stick_x(state.rsX);
      fields.bThumbRY = ds4_stick_y(state.rsY);
    }
  }  // namespace

  void cancel_ds4_resend(gamepad_context_t &slot) {
    // An id of 0 means that no resend is pending; resetting it keeps a later call from cancelling
    // a task that is already gone.
    if (slot.repeat_task) {
      task_pool.cancel(slot.repeat_task);
      slot.repeat_task = 0;
    }
  }

  // Returns 0 on success and -1 on failure. A target that could not be added stays in the slot
  // until the next attach or `detach_gamepad` frees it.
  int attach_gamepad(input_state_t *input, const pad_id_t &id, const pad_arrival_t &arrival, feedback_queue_t feedback_queue) {
    if (!input || !valid_index(id.globalIndex)) {
      return -1;
    }
    auto &vigem = input->vigem;
    auto &slot = vigem.slots[id.globalIndex];
    const auto type = choose_type(id.globalIndex, arrival);
    warn_unusable_features(id.globalIndex, type, arrival);

    // Set before `prepare_target`, which already puts this index into the motion requests for the
    // client.
    slot.client_relative_index = id.clientRelativeIndex;
    // The first report counts its time stamp from here; an old value would add the idle time of
    // the slot.
    slot.last_report_ts = task_pool.now();
    // A slot may come from another session: its feedback starts afresh.
    slot.last_rumble = {};
    slot.last_rgb_led = {};
    if (!connect_bus(vigem)) {
      return -1;
    }
    prepare_target(slot, type, feedback_queue);
    if (!slot.target) {
      BOOST_LOG(error) << "Couldn't allocate a virtual gamepad";
      return -1;
    }
    const VIGEM_ERROR status = vigem_target_add(vigem.client, slot.target);
    if (status != VIGEM_ERROR_NONE) {
      BOOST_LOG(error) << "Couldn't add Gamepad to ViGEm connection [" << status_hex(status) << ']';
      return -1;
    }
    // Stored before the notifications are registered: `rumble` and `set_rgb_led` remember a
    // message even without a queue, so feedback arriving earlier would be lost and its repeat
    // dropped as a duplicate.
    slot.feedback_queue = std::move(feedback_queue);
    register_notification(vigem, slot, type);
    return 0;
  }

  void detach_gamepad(input_state_t *input, int global_index) {
    if (!input || !valid_index(global_index)) {
      return;
    }
    auto &vigem = input->vigem;
    auto &slot = vigem.slots[global_index];
    // First of all, so that no resend stays queued for a slot whose target is about to be freed.
    cancel_ds4_resend(slot);
    if (slot.target) {
      if (vigem_target_is_attached(slot.target)) {
        const VIGEM_ERROR status = vigem_target_remove(vigem.client, slot.target);
        if (status != VIGEM_ERROR_NONE) {
          BOOST_LOG(warning) << "Couldn't detach gamepad from ViGEm [" << status_hex(status) << ']';
        }
      }
      vigem_target_free(slot.target);
      // Null marks the slot as empty; state updates, resends and `find_ds4_slot` all stop at it.
      slot.target = nullptr;
    }
    // Other gamepads still need the connection. Only after the last one is it closed, and
    // `connect_bus` opens it again on the next attach.
    if (!vigem.client || any_target_attached(vigem)) {
      return;
    }
    BOOST_LOG(debug) << "Disconnecting from ViGEmBus driver";
    vigem_disconnect(vigem.client);
    vigem_free(vigem.client);
    vigem.client = nullptr;
  }

  void update_gamepad_state(input_state_t *input, int global_index, const pad_state_t &state) {
    if (!input || !valid_index(global_index)) {
      return;
    }
    auto &vigem = input->vigem;
    auto &slot = vigem.slots[global_index];
    if (!slot.target) {
      return;
    }
    // The target's type decides which report the slot holds, so both std::get calls below match
    // what `prepare_target` stored.
    if (vigem_target_get_type(slot.target) == DualShock4Wired) {
      fill_ds4_report(std::get<DS4_REPORT_EX>(slot.report), state);
      ds4_update_state(vigem, global_index);
      return;
    }
    auto &report = std::get<XUSB_REPORT>(slot.report);
    report = x360_report(state);
    // Sent once for each client state; unlike the DualShock 4 report it carries no time stamp and
    // is not repeated.
    const VIGEM_ERROR status = vigem_target_x360_update(vigem.client, slot.target, report);
    if (status != VIGEM_ERROR_NONE) {
      BOOST_LOG(warning) << "Couldn't send gamepad input to ViGEm [" << status_hex(status) << ']';
    }
  }

  // Every DualShock 4 change ends here: buttons, motion, battery, touch and the resend itself. The
  // index is not checked, so callers must have validated it.
  void ds4_update_state(vigem_t &vigem, int global_index) {
    auto &slot = vigem.slots[global_index];
    // Each send replaces the pending resend, so the 100 ms run from the latest report and a slot
    // does not gather several repeating tasks.
    cancel_ds4_resend(slot);
    if (!slot.target || !vigem_target_is_attached(slot.target)) {
      return;
    }
    auto &report = std::get<DS4_REPORT_EX>(slot.report);
    const auto now = task_pool.now();
    const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - slot.last_report_ts).count();
    // Advances by the time since the last report sent: a resend after 100 ms adds 100000000 / 5333
    // = 18751 steps. The cast lets the sum wrap at 65536.
    report.Report.wTimestamp = static_cast<USHORT>(report.Report.wTimestamp + elapsed_ns / ds4_timestamp_unit_ns);
    const VIGEM_ERROR status = vigem_target_ds4_update_ex(vigem.client, slot.target, report);
    if (status != VIGEM_ERROR_NONE) {
      BOOST_LOG(warning) << "Couldn't send gamepad input to ViGEm [" << status_hex(status) << ']';
      // Leaves without queuing a resend, so after a failed send the repetition starts again only
      // with the next event.
      return;
    }
    slot.last_report_ts = now;
    vigem_t *resent = &vigem;
    // The task calls this function again, which queues the next one, until a newer send or a
    // detach cancels it. It captures the index rather than the slot's target, so target and report
    // are looked up afresh each time; the `vigem_t` must outlive it.
    slot.repeat_task = task_pool.pushDelayed([resent, global_index] {
                                 ds4_update_state(*resent, global_index);
                               },
                                             ds4_resend_delay)
                         .task_id;
  }

  // The common gate for motion, battery and touch events. A non-null result has a DualShock 4
  // target, and so a report that std::get<DS4_REPORT_EX> can open.
  gamepad_context_t *find_ds4_slot(input_state_t *input, int global_index) {
    if (!input || !valid_index(global_index)) {
      return nullptr;
    }
    auto &slot = input->vigem.slots[global_index];
    if (!slot.target || vigem_target_get_type(slot.target) != DualShock4Wired) {
      return nullptr;
    }
    return &slot;
  }

  void vigem_t::rumble(PVIGEM_TARGET target, std::uint8_t large_motor, std::uint8_t small_motor) {
    auto *slot = find_slot(*this, target);
    if (!slot || !target) {
      return;
    }
    auto message = feedback_message(feedback_rumble, slot->client_relative_index);
    // The 8-bit motor strength becomes the high byte of a 16-bit value: 255 gives 65280 and 0
    // stays 0.
    message.data.rumble.lowfreq = static_cast<std::uint16_t>(large_motor << 8);
    message.data.rumble.highfreq = static_cast<std::uint16_t>(small_motor << 8);
    // ViGEm calls back for colour changes as well, with the motor values unchanged; only a real
    // change of strength goes to the client.
    if (same_message(message, slot->last_rumble)) {
      return;
    }
    if (slot->feedback_queue) {
      slot->feedback_queue->push(message);
    }
    slot->last_rumble = message;
  }

  void vigem_t::set_rgb_led(PVIGEM_TARGET target, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    auto *slot = find_slot(*this, target);
    if (!slot || !target) {
      return;
    }
    auto message = feedback_message(feedback_rgb_led, slot->client_relative_index);
    message.data.rgb_led.r = red;
    message.data.rgb_led.g = green;
    message.data.rgb_led.b = blue;
    // Compared with the last colour only, so a rumble in between does not cause the same colour to
    // be sent again.
    if (same_message(message, slot->last_rgb_led)) {
      return;
    }
    if (slot->feedback_queue) {
      slot->feedback_queue->push(message);
    }
    slot->last_rgb_led = message;
  }
}  // namespace platf
