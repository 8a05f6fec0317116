/**
 * @file scripts/windows-check/compat.h
 * @brief Declarations that the Windows code uses but mingw-w64's headers
 *        lack. Used only by scripts/check-windows-build.sh, force-included
 *        before every translation unit; each entry follows the Windows SDK.
 */
#pragma once

#include <windows.h>

// processthreadsapi.h, Windows 10 1607 and later.
extern "C" WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);

// synchapi.h, Windows 10 1803 and later.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  #define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
