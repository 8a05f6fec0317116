/**
 * @file winsim/include/ksmedia.h
 * @brief Sample kinds of extensible wave formats.
 */
#pragma once

#include "guiddef.h"
#include "mmreg.h"

extern "C" const GUID KSDATAFORMAT_SUBTYPE_PCM;
extern "C" const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
