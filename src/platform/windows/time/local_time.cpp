/**
 * @file src/platform/windows/time/local_time.cpp
 * @brief The local calendar time from the Windows C runtime.
 *
 * This sits below the host's core (whose log lines carry the local time), so
 * it uses the C runtime only and reports failure by value.
 */
#include "src/platform/local_time.h"

#include <time.h>

namespace platf {
  std::optional<std::tm> local_time(std::time_t seconds) {
    std::tm calendar {};
    if (localtime_s(&calendar, &seconds) != 0) {
      return std::nullopt;
    }
    return calendar;
  }
}  // namespace platf
