/**
 * @file winsim/src/crt/localtime.cpp
 * @brief The Windows C runtime's localtime_s over localtime_r.
 */
#include <cerrno>
#include <initializer_list>

#include <time.h>

namespace {
  /// What the Windows C runtime leaves in the result of a failed conversion.
  void mark_invalid(struct tm &calendar) {
    calendar = {};
    for (int *field : {&calendar.tm_sec, &calendar.tm_min, &calendar.tm_hour, &calendar.tm_mday, &calendar.tm_mon,
                       &calendar.tm_year, &calendar.tm_wday, &calendar.tm_yday, &calendar.tm_isdst}) {
      *field = -1;
    }
  }
}  // namespace

extern "C" errno_t localtime_s(struct tm *tmDest, const time_t *sourceTime) {
  if (!tmDest) {
    return EINVAL;
  }
  if (!sourceTime || !::localtime_r(sourceTime, tmDest)) {
    mark_invalid(*tmDest);
    return EINVAL;
  }
  return 0;
}
