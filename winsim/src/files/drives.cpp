/**
 * @file winsim/src/files/drives.cpp
 * @brief The drive mask GetLogicalDrives reports while no machine model
 *        is set up (winsim/drives.h).
 */
#include <atomic>

#include <windows.h>

#include <winsim/drives.h>

#include "core/failures.h"
#include "files/drives.h"

namespace {
  constexpr DWORD drive_c_only = DWORD {1} << 2;

  std::atomic<DWORD> logical_drives {drive_c_only};

  void put_back_drive_c() {
    logical_drives = drive_c_only;
  }
}  // namespace

namespace winsim::drives {
  void set_logical_drives(DWORD mask) {
    core::register_reset(put_back_drive_c);
    logical_drives = mask;
  }
}  // namespace winsim::drives

namespace winsim::files {
  DWORD logical_drives_without_machine() {
    return logical_drives;
  }
}  // namespace winsim::files
