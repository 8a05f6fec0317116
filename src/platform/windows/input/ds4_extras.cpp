/**
 * @file src/platform/windows/input/ds4_extras.cpp
 * @brief The DualShock 4's touchpad, motion sensors and battery, written
 *        into the slot's report and sent at once.
 */
#include <algorithm>
#include <cmath>

#include "src/core/logging.h"
#include "src/platform/windows/input/input_state.h"

namespace platf {
  namespace {
    // Scales for raw sensor counts: 9.80665 m/s² of acceleration becomes 8192 counts, and one
    // degree of rotation becomes 16.
    constexpr float standard_gravity = 9.80665f;
    constexpr float accelerometer_counts_per_g = 8192.0f;
    constexpr float gyroscope_counts_per_degree = 16.0f;
    constexpr float touchpad_width = 1920.0f;
    constexpr float touchpad_height = 943.0f;
    constexpr std::uint8_t contact_lifted = 0x80;
    constexpr std::uint8_t tracking_mask = 0x7F;
    constexpr std::uint8_t cable_connected = 0x10;
    constexpr std::uint8_t charge_mask = 0x0F;

    // Compared with the event's raw eventType. A value not listed reaches the default branch of
    // `follow_contact`, which warns and rejects it, provided the pointer is known.
    enum touch_event_e : std::uint8_t {
      TOUCH_DOWN = 1,
      TOUCH_UP = 2,
      TOUCH_MOVE = 3,
      TOUCH_CANCEL = 4,
      TOUCH_CANCEL_ALL = 7,
    };

    /**
     * Into the signed 16-bit range, in floating point so that no float to
     * integer conversion overflows; not a number counts as 0.
     */
    float clamp_to_short(float value) {
      return std::isnan(value) ? 0.0f : std::clamp(value, -32768.0f, 32767.0f);
    }

    SHORT truncate_to_short(float value) {
      return static_cast<SHORT>(clamp_to_short(value));
    }

    /**
     * The sensor's raw count (`scaled` truncated), then the calibration the
     * DualShock 4 applies; only the result is clamped, and a reading that is
     * not a number counts as 0.
     */
    SHORT calibrated(float scaled, float bias, float sensitivity) {
      // Truncated before the bias, so the calibration works on a whole count as a sensor would
      // deliver it. For 1 g on the Y axis: 8192 counts, (8192 - 42) / 1.014614 = 8032.6, stored as
      // 8032.
      const float raw = std::isnan(scaled) ? 0.0f : std::trunc(scaled);
      return truncate_to_short((raw + bias) / sensitivity);
    }

    float accelerometer_counts(float metres_per_second_squared) {
      return metres_per_second_squared / standard_gravity * accelerometer_counts_per_g;
    }

    /** Position on the touchpad; a reading that is not a number counts as 0. */
    int touchpad_coordinate(float fraction, float extent) {
      const float clamped = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
      return static_cast<int>(clamped * extent);
    }

    // Packs two 12-bit coordinates into three bytes: low byte of x, then the high nibble of x
    // below the low nibble of y, then the upper eight bits of y. The centre, x = 960 (0x3C0) and y
    // = 471 (0x1D7), gives C0 73 1D.
    void write_position(BYTE *position, int x, int y) {
      position[0] = static_cast<BYTE>(x & 0xFF);
      position[1] = static_cast<BYTE>(((x >> 8) & 0x0F) | ((y & 0x0F) << 4));
      position[2] = static_cast<BYTE>((y >> 4) & 0xFF);
    }

    // The byte holds the lifted flag in its top bit and a 7-bit tracking number below it, so
    // callers must change one without destroying the other.
    BYTE &tracking_byte(DS4_TOUCH &touch, std::uint8_t contact) {
      return contact == 0 ? touch.bIsUpTrackingNum1 : touch.bIsUpTrackingNum2;
    }

    BYTE *position_bytes(DS4_TOUCH &touch, std::uint8_t contact) {
      return contact == 0 ? touch.bTouchData1 : touch.bTouchData2;
    }

    /** The contact a down takes; false (warned) when both are in use. */
    bool take_contact(gamepad_context_t &slot, std::uint32_t pointer_id, std::uint8_t &contact) {
      // A set bit n in `free_contacts` means contact n is free. Contact 0 is preferred, so a
      // second finger takes contact 1 only while the first is held.
      if (slot.free_contacts & 0b01) {
        contact = 0;
      } else if (slot.free_contacts & 0b10) {
        contact = 1;
      } else {
        BOOST_LOG(warning) << "No more free pointer indices! Did the client miss an touch up event?";
        return false;
      }
      slot.touch_contacts[pointer_id] = contact;
      slot.free_contacts &= static_cast<std::uint8_t>(~(1u << contact));
      auto &touch = std::get<DS4_REPORT_EX>(slot.report).Report.sCurrentTouch;
      BYTE &tracking = tracking_byte(touch, contact);
      // A new number marks a new touch rather than a moved one. Masking first also clears the
      // lifted flag: 0x80 becomes 0x01, and 0x7F wraps to 0x00.
      tracking = static_cast<BYTE>(((tracking & tracking_mask) + 1) % 128);
      return true;
    }

    // Only the lifted flags are set; the tracking numbers stay, so the next down on either contact
    // counts on from the last one.
    void cancel_all_contacts(gamepad_context_t &slot) {
      auto &touch = std::get<DS4_REPORT_EX>(slot.report).Report.sCurrentTouch;
      touch.bIsUpTrackingNum1 |= contact_lifted;
      touch.bIsUpTrackingNum2 |= contact_lifted;
      slot.touch_contacts.clear();
      slot.free_contacts = 0b11;
    }

    /** Up, cancel and move of a known pointer; false (warned) otherwise. */
    bool follow_contact(gamepad_context_t &slot, const pad_touch_t &event, std::uint8_t &contact) {
      auto found = slot.touch_contacts.find(event.pointerId);
      if (found == slot.touch_contacts.end()) {
        BOOST_LOG(warning) << "Pointer ID not found! Did the client miss a touch down event?";
        return false;
      }
      // Copied out before the switch, because erasing the map entry invalidates `found`, and the
      // caller still needs the contact to write the final position.
      contact = found->second;
      switch (event.eventType) {
        case TOUCH_UP:
        case TOUCH_CANCEL:
          slot.touch_contacts.erase(found);
          // The pointer, the lifted flag and the free bit change together; a contact marked free
          // must no longer be reachable through `touch_contacts`.
          tracking_byte(std::get<DS4_REPORT_EX>(slot.report).Report.sCurrentTouch, contact) |= contact_lifted;
          slot.free_contacts |= static_cast<std::uint8_t>(1u << contact);
          return true;
        case TOUCH_MOVE:
          return true;
        default:
          BOOST_LOG(warning) << "Unsupported touch event for gamepad: " << static_cast<int>(event.eventType);
          return false;
      }
    }
  }  // namespace

  void gamepad_motion_event(input_state_t *input, const pad_motion_t &motion) {
    auto *slot = find_ds4_slot(input, motion.id.globalIndex);
    if (!slot) {
      return;
    }
    auto &report = std::get<DS4_REPORT_EX>(slot->report).Report;
    // Each event carries one sensor, so the other sensor's last values stay in the report and go
    // out again with it.
    if (motion.motionType == motion_accelerometer) {
      report.wAccelX = calibrated(accelerometer_counts(motion.x), -297.0f, 1.010796f);
      report.wAccelY = calibrated(accelerometer_counts(motion.y), -42.0f, 1.014614f);
      report.wAccelZ = calibrated(accelerometer_counts(motion.z), -512.0f, 1.024768f);
    } else if (motion.motionType == motion_gyroscope) {
      report.wGyroX = calibrated(motion.x * gyroscope_counts_per_degree, 1.0f, 0.977596f);
      report.wGyroY = calibrated(motion.y * gyroscope_counts_per_degree, 0.0f, 0.972370f);
      report.wGyroZ = calibrated(motion.z * gyroscope_counts_per_degree, 0.0f, 0.971550f);
    }
    ds4_update_state(input->vigem, motion.id.globalIndex);
  }

  void gamepad_battery_event(input_state_t *input, const pad_battery_t &battery) {
    auto *slot = find_ds4_slot(input, battery.id.globalIndex);
    if (!slot) {
      return;
    }
    auto &report = std::get<DS4_REPORT_EX>(slot->report).Report;
    BYTE &state = report.bBatteryLvlSpecial;
    switch (battery.state) {
      case 1:
      case 4:
        // The low four bits are 15 here and 11 in case 5. Both lie above 10, so the percentage
        // step below leaves them as they are.
        state = 0x1F;
        break;
      case 2:
      case 3:
        // Only the cable bit differs between the two states. Low bits of 11 or more, left by the
        // other cases, are replaced by 5 so that the percentage step can work with them again.
        state = battery.state == 3 ? (state | cable_connected) : (state & ~cable_connected);
        if ((state & charge_mask) >= 11) {
          state = static_cast<BYTE>((state & ~charge_mask) | 5);
        }
        break;
      case 5:
        state = 0x1B;
        report.bBatteryLvl = 255;
        break;
      default:
        break;
    }
    // 255 means that no percentage was given, and the level stays. Otherwise 0 to 100 is scaled to
    // 0 to 255, so 50 gives 127.
    if (battery.percentage != 255) {
      report.bBatteryLvl = static_cast<BYTE>(battery.percentage * 255 / 100);
      if ((state & cable_connected) && (state & charge_mask) <= 10) {
        // Rounded to tenths while the cable bit is set: 50 gives 5 and 96 gives 10. The cable bit
        // itself is kept.
        state = static_cast<BYTE>((state & ~charge_mask) | ((battery.percentage + 5) / 10));
      }
    }
    ds4_update_state(input->vigem, battery.id.globalIndex);
  }

  void gamepad_touch_event(input_state_t *input, const pad_touch_t &event) {
    auto *slot = find_ds4_slot(input, event.id.globalIndex);
    if (!slot) {
      return;
    }
    auto &report = std::get<DS4_REPORT_EX>(slot->report).Report;
    std::uint8_t contact = 0;
    if (event.eventType == TOUCH_DOWN) {
      if (!take_contact(*slot, event.pointerId, contact)) {
        return;
      }
    } else if (event.eventType == TOUCH_CANCEL_ALL) {
      // Handled before `follow_contact`, since this event concerns both contacts and needs no
      // known pointer.
      cancel_all_contacts(*slot);
    } else if (!follow_contact(*slot, event, contact)) {
      // A rejected event leaves the packet counter alone and sends nothing.
      return;
    }
    ++report.sCurrentTouch.bPacketCounter;
    // Up and cancel also write their position, so the lifted contact keeps the place where it
    // ended. A cancel of all has no single contact to place.
    if (event.eventType != TOUCH_CANCEL_ALL) {
      write_position(position_bytes(report.sCurrentTouch, contact), touchpad_coordinate(event.x, touchpad_width), touchpad_coordinate(event.y, touchpad_height));
    }
    ds4_update_state(input->vigem, event.id.globalIndex);
  }
}  // namespace platf
