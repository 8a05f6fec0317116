/**
 * @file hid_bridge/validate_report.cpp
 * @brief The report check shared by the plug-in and the host.
 */
#include "hid_bridge/validate_report.h"

namespace vendrakel_hid {
  namespace {
    // The five low bits, one per button; 0x20, a sixth button, is refused.
    constexpr std::uint8_t button_bits = 0x1F;
    constexpr std::uint8_t lowest_wheel_byte = 0x80;  // -128, outside the descriptor's -127..127
    constexpr std::uint8_t sign_bit = 0x80;

    // The length is compared first, so the short circuit keeps report[2] from being read in a
    // shorter report. Byte 1 may hold any value.
    bool valid_keyboard_report(const std::uint8_t *report, std::size_t length) {
      if (length != keyboard_report_length || report[2] != 0) {
        return false;
      }
      // Bytes 3 to 8 are the six key slots; 0 passes.
      for (std::size_t index = 3; index < keyboard_report_length; ++index) {
        if (report[index] > highest_array_usage) {
          return false;
        }
      }
      return true;
    }

    /** True when the little-endian 16-bit value at `low` is -32768. */
    bool is_lowest_short(const std::uint8_t *low) {
      // -32768 is 0x8000, stored low byte first as 00 80.
      return low[0] == 0 && low[1] == sign_bit;
    }

    bool valid_pointer_report(const std::uint8_t *report, std::size_t length) {
      if (length != pointer_report_length || (report[1] & ~button_bits) != 0) {
        return false;
      }
      if (report[6] == lowest_wheel_byte || report[7] == lowest_wheel_byte) {
        return false;
      }
      if (report[0] == absolute_pointer_report_id) {
        // Bytes 3 and 5 are the high bytes of the two axes. A clear top bit means 0 to 32767:
        // 0x7FFF passes, 0x8000 does not.
        return (report[3] & sign_bit) == 0 && (report[5] & sign_bit) == 0;
      }
      return !is_lowest_short(report + 2) && !is_lowest_short(report + 4);
    }
  }  // namespace

  bool validate_report(const std::uint8_t *report, std::size_t length) {
    // Must precede the switch, which reads the id from byte 0.
    if (!report || length == 0) {
      return false;
    }
    switch (report[0]) {
      case keyboard_report_id:
        return valid_keyboard_report(report, length);
      // Both pointer kinds share one layout; valid_pointer_report looks at the id again to pick
      // the axis range.
      case relative_pointer_report_id:
      case absolute_pointer_report_id:
        return valid_pointer_report(report, length);
      default:
        return false;
    }
  }
}  // namespace vendrakel_hid
