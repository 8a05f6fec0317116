/**
 * @file restoreagent/wide_text.h
 * @brief UTF-16 text of the Windows API: the string type and literals.
 *
 * `WCHAR` is `wchar_t` on Windows and `char16_t` in the substitute, so wide
 * literals are written `RA_WIDE("text")`.
 */
#pragma once

#include <string>

#include <windows.h>

#ifdef _WIN32
  #define RA_WIDE(text) L##text
#else
  #define RA_WIDE(text) u##text
#endif

namespace restoreagent {

  using wide_text_t = std::basic_string<WCHAR>;

  /// ASCII text widened character by character (code words, digits, hex).
  wide_text_t widen(const std::string &ascii);

  /// UTF-16 text of ASCII characters narrowed character by character.
  std::string narrow(const wide_text_t &ascii);

}  // namespace restoreagent
