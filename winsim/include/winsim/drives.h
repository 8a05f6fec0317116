/**
 * @file winsim/include/winsim/drives.h
 * @brief Test control of the logical drives GetLogicalDrives reports.
 *
 * `winsim::reset_all` puts back the default: drive C: alone.
 */
#pragma once

#include <windows.h>

namespace winsim::drives {

  /// The mask GetLogicalDrives answers: bit 0 for A:, bit 25 for Z:.
  void set_logical_drives(DWORD mask);

}  // namespace winsim::drives
