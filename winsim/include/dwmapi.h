/**
 * @file winsim/include/dwmapi.h
 * @brief The desktop window manager's scheduling switch, recorded for tests
 *        (winsim/tuning.h).
 */
#pragma once

#include "winnt.h"

extern "C" {
// Always S_OK unless made to fail through `winsim::fail_next("DwmEnableMMCSS", hr)`.
HRESULT WINAPI DwmEnableMMCSS(BOOL fEnableMMCSS);
}
