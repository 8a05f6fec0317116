/**
 * @file src/platform/windows/file/wide.h
 * @brief Wide (UTF-16) string literals for the Windows-facing code.
 *
 * `WCHAR` is `wchar_t` on Windows and `char16_t` in the substitute (Linux's
 * `wchar_t` is 32 bits), so wide literals are written `LV_WIDE("text")`.
 */
#pragma once

#ifdef _WIN32
  #define LV_WIDE(text) L##text
#else
  #define LV_WIDE(text) u##text
#endif
