/**
 * @file winsim/include/dxgicommon.h
 * @brief Rationals, sample descriptions and colour spaces.
 */
#pragma once

#include "minwindef.h"

/* Small value types that textures, display modes and output descriptions share. */
typedef struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
} DXGI_RATIONAL;

typedef struct DXGI_SAMPLE_DESC {
  /* Samples per pixel; 1 with Quality 0 means no multisampling, while 0 is not valid. */
  UINT Count;
  UINT Quality;
} DXGI_SAMPLE_DESC;

typedef enum DXGI_COLOR_SPACE_TYPE {
  DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 = 0,
  DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 = 12,
  DXGI_COLOR_SPACE_YCBCR_STUDIO_G24_TOPLEFT_P2020 = 24,
  DXGI_COLOR_SPACE_CUSTOM = 0xFFFFFFFF,
} DXGI_COLOR_SPACE_TYPE;
