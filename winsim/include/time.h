/**
 * @file winsim/include/time.h
 * @brief The C library's <time.h> with what the Windows C runtime adds to
 *        it: localtime_s.
 */
#pragma once

#include_next <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

// The local calendar time of *sourceTime in *tmDest. Returns 0, or EINVAL
// (with *tmDest set to all -1 when tmDest is not NULL) for a NULL pointer or
// a time the calendar cannot hold.
errno_t localtime_s(struct tm *tmDest, const time_t *sourceTime);

#ifdef __cplusplus
}
#endif
