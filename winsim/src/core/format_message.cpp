/**
 * @file winsim/src/core/format_message.cpp
 * @brief FormatMessageA for system messages.
 */
#include <algorithm>
#include <cstring>

#include "core/system_messages.h"

#include <errhandlingapi.h>
#include <winbase.h>
#include <winerror.h>

namespace {
  constexpr DWORD supported_flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;

  DWORD fail(DWORD error) {
    SetLastError(error);
    return 0;
  }

  bool has_inserts(std::string_view text) {
    return text.find('%') != std::string_view::npos;
  }

  // Copies the text and its terminator to a new LocalAlloc block of at least
  // minimum_size characters, stored through the caller's LPSTR *.
  DWORD write_allocated(std::string_view text, LPSTR buffer, DWORD minimum_size) {
    auto size = std::max<SIZE_T>(minimum_size, text.size() + 1);
    auto block = static_cast<char *>(LocalAlloc(LMEM_ZEROINIT, size));
    if (!block) {
      return 0;
    }
    std::memcpy(block, text.data(), text.size());
    *reinterpret_cast<LPSTR *>(buffer) = block;
    return static_cast<DWORD>(text.size());
  }

  DWORD write_into(std::string_view text, LPSTR buffer, DWORD size) {
    if (text.size() + 1 > size) {
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<DWORD>(text.size());
  }
}  // namespace

extern "C" DWORD WINAPI FormatMessageA(
  DWORD dwFlags,
  LPCVOID /*lpSource*/,
  DWORD dwMessageId,
  DWORD /*dwLanguageId*/,
  LPSTR lpBuffer,
  DWORD nSize,
  va_list * /*Arguments*/
) {
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & ~supported_flags) || !lpBuffer) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  auto text = winsim::core::system_message(dwMessageId);
  if (!text) {
    return fail(ERROR_MR_MID_NOT_FOUND);
  }
  // Arguments for inserts are not modelled; no caller in the host passes any.
  if (!(dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) && has_inserts(*text)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    return write_allocated(*text, lpBuffer, nSize);
  }
  return write_into(*text, lpBuffer, nSize);
}
