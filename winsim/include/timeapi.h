/**
 * @file winsim/include/timeapi.h
 * @brief The multimedia timer period, counted for tests (winsim/tuning.h).
 */
#pragma once

#include "minwindef.h"

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

extern "C" {
// Each begin must be matched by an end of the same period; an end without
// a begin gives TIMERR_NOCANDO.
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
}
