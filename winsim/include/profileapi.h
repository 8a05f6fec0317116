/**
 * @file winsim/include/profileapi.h
 * @brief The performance counter.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

extern "C" {

// Ticks of the performance counter; never fails on Windows XP and later.
WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);

// Ticks per second of the performance counter, fixed at boot.
WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
}
