/**
 * @file hid_bridge/validate_report.h
 * @brief The check every input report passes before it reaches the virtual
 *        HID device: exactly the ranges the device's report descriptor
 *        declares. Shared by the plug-in and by the host's HID backend.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace vendrakel_hid {
  /** Report ids of the composite device. */
  constexpr std::uint8_t keyboard_report_id = 1;
  constexpr std::uint8_t relative_pointer_report_id = 2;
  constexpr std::uint8_t absolute_pointer_report_id = 3;

  constexpr std::size_t keyboard_report_length = 9;
  constexpr std::size_t pointer_report_length = 8;

  /** Highest keyboard usage the descriptor allows in the key array. */
  constexpr std::uint8_t highest_array_usage = 101;

  /**
   * @brief True when the report is one the device accepts: a keyboard
   *        report (id 1, 9 bytes, reserved byte 0, usages 0-101) or a
   *        pointer report (id 2 or 3, 8 bytes, buttons 1-5 only, wheel and
   *        pan never -128, relative X/Y never -32768, absolute X/Y 0-32767).
   *        A null pointer or a length of 0 is rejected.
   */
  bool validate_report(const std::uint8_t *report, std::size_t length);
}  // namespace vendrakel_hid
