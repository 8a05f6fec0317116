/**
 * @file winsim/src/display_config/version.cpp
 * @brief Comparing the running Windows version (10.0 and the build the
 *        display-configuration control sets) with a required one.
 */
#include <array>

#include <windows.h>

#include "display_config/view.h"

namespace winsim::display_config {
  namespace {
    constexpr DWORD running_major = 10;
    constexpr DWORD running_minor = 0;

    /// The three condition bits of a field (bit position by field).
    BYTE condition_of(DWORDLONG mask, unsigned field_index) {
      return static_cast<BYTE>((mask >> (3 * field_index)) & 0x7);
    }

    /// -1, 0 or 1 as the running value is below, equal to or above the required one.
    int compare(DWORD running, DWORD required) {
      return running < required ? -1 : (running > required ? 1 : 0);
    }

    bool condition_met(BYTE condition, int comparison) {
      switch (condition) {
        case VER_EQUAL:
          return comparison == 0;
        case VER_GREATER:
          return comparison > 0;
        case VER_GREATER_EQUAL:
          return comparison >= 0;
        case VER_LESS:
          return comparison < 0;
        case VER_LESS_EQUAL:
          return comparison <= 0;
        default:
          return false;
      }
    }
  }  // namespace
}  // namespace winsim::display_config

using namespace winsim::display_config;

extern "C" ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  for (unsigned field_index = 0; field_index < 3; ++field_index) {
    if (TypeMask & (1u << field_index)) {
      ConditionMask &= ~(ULONGLONG {0x7} << (3 * field_index));
      ConditionMask |= ULONGLONG {Condition & 0x7u} << (3 * field_index);
    }
  }
  return ConditionMask;
}

extern "C" BOOL WINAPI VerifyVersionInfoA(LPOSVERSIONINFOEXA lpVersionInformation, DWORD dwTypeMask, DWORDLONG dwlConditionMask) {
  constexpr DWORD known_fields = VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER;
  if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA) || dwTypeMask == 0 || (dwTypeMask & ~known_fields)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD build = 0;
  {
    auto &world = winsim::display::world();
    std::lock_guard lock {world.mutex};
    build = state().windows_build;
  }
  // Fields by bit position: minor (0), major (1), build (2); compared major first.
  const std::array<DWORD, 3> running {running_minor, running_major, build};
  const std::array<DWORD, 3> required {lpVersionInformation->dwMinorVersion, lpVersionInformation->dwMajorVersion, lpVersionInformation->dwBuildNumber};
  for (unsigned field_index : {1u, 0u, 2u}) {
    if (!(dwTypeMask & (1u << field_index))) {
      continue;
    }
    const int comparison = compare(running[field_index], required[field_index]);
    if (comparison != 0 || field_index == 2) {
      if (condition_met(condition_of(dwlConditionMask, field_index), comparison)) {
        if (comparison != 0) {
          return TRUE;
        }
        continue;
      }
      SetLastError(ERROR_OLD_WIN_VERSION);
      return FALSE;
    }
  }
  return TRUE;
}
