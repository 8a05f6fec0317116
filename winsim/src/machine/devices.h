/**
 * @file winsim/src/machine/devices.h
 * @brief Opening the machine model's volumes and disks as devices.
 */
#pragma once

#include <optional>

#include <winnt.h>

namespace winsim::machine {

  /// CreateFileW's part for device paths ("\\.\C:", "\\.\PhysicalDriveN",
  /// "\\?\Volume{guid}" without a trailing backslash): empty for any other
  /// path; else the device's handle, or INVALID_HANDLE_VALUE with the last
  /// error set when the model has no such device.
  std::optional<HANDLE> open_device(LPCWSTR path);

}  // namespace winsim::machine
