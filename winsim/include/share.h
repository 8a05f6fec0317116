/**
 * @file winsim/include/share.h
 * @brief Opening files with a sharing mode.
 *
 * Linux does not lock files against other openers: every mode shares.
 */
#pragma once

#include <cstdio>

#include "winnt.h"

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

extern "C" {

// fopen of the UTF-16 path with the UTF-16 mode.
std::FILE *_wfsopen(const WCHAR *filename, const WCHAR *mode, int shflag);
}
