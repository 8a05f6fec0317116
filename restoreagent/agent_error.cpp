/**
 * @file restoreagent/agent_error.cpp
 * @brief The agent's error texts, and the ASCII conversions they use.
 */
#include "restoreagent/agent_error.h"

#include <windows.h>

#include "restoreagent/wide_text.h"

namespace restoreagent {

  // The error is read before any string is built, since an allocation could change it. A missing
  // file yields, for example, "IMAGE_OPEN:2".
  std::string error_text_of(const char *code) {
    const DWORD last_error = GetLastError();
    return std::string(code) + ":" + std::to_string(last_error);
  }

  // Call it directly after the Windows call it judges; for a check of plain values the number is
  // just what an earlier call left.
  void check_or_throw(bool condition, const char *code) {
    if (condition) {
      return;
    }
    throw agent_error_t(error_text_of(code));
  }

  void raise_without_error(const char *code) {
    throw agent_error_t(code);
  }

  wide_text_t widen(const std::string &ascii) {
    wide_text_t wide;
    wide.reserve(ascii.size());
    for (const char character : ascii) {
      // Without the unsigned step, a byte such as 0xE9 could be sign-extended to 0xFFE9.
      wide.push_back(static_cast<WCHAR>(static_cast<unsigned char>(character)));
    }
    return wide;
  }

  std::string narrow(const wide_text_t &ascii) {
    std::string text;
    text.reserve(ascii.size());
    for (const auto character : ascii) {
      text.push_back(character < 0x80 ? static_cast<char>(character) : '?');
    }
    return text;
  }

}  // namespace restoreagent
