/**
 * @file src/platform/windows/file/logical_drives.cpp
 * @brief The drive roots, from the system's mask of drive letters.
 */
#include "src/platform/drives.h"

#include <windows.h>

namespace platf {
  namespace {
    /** One bit of the drive mask per letter, A to Z. */
    constexpr int drive_letter_count = 26;
  }  // namespace

  std::vector<std::string> logical_drives() {
    std::vector<std::string> roots;
    const DWORD mask = GetLogicalDrives();
    for (int bit = 0; bit < drive_letter_count; ++bit) {
      if (mask & (DWORD {1} << bit)) {
        roots.push_back({static_cast<char>('A' + bit), ':', '\\'});
      }
    }
    return roots;
  }
}  // namespace platf
