/**
 * @file winsim/src/files/drives.h
 * @brief The drive mask tests set for hosts without a machine model.
 */
#pragma once

#include <windows.h>

namespace winsim::files {
  /// The mask set through winsim::drives::set_logical_drives; C: alone by default.
  DWORD logical_drives_without_machine();
}  // namespace winsim::files
