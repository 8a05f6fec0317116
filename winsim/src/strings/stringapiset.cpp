/**
 * @file winsim/src/strings/stringapiset.cpp
 * @brief MultiByteToWideChar and WideCharToMultiByte for UTF-8.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "strings/utf.h"

#include <errhandlingapi.h>
#include <stringapiset.h>
#include <winerror.h>

namespace {
  using winsim::strings::conversion_e;

  /// Sets the thread's last error; 0, the failure result of the conversions.
  int fail_conversion(DWORD error) {
    SetLastError(error);
    return 0;
  }

  bool is_utf8_code_page(UINT code_page) {
    return code_page == CP_UTF8 || code_page == CP_ACP;
  }

  // The input as a view: a length of -1 takes the text up to and including
  // its terminator, as Windows does.
  template <class Char>
  std::basic_string_view<Char> input_view(const Char *text, int length) {
    if (length == -1) {
      return {text, std::char_traits<Char>::length(text) + 1};
    }
    return {text, static_cast<std::size_t>(length)};
  }

  // Writes a converted text by the size-query protocol: an output size of 0
  // asks for the size; a buffer too small fails and is left untouched.
  template <class Char>
  int deliver(const std::basic_string<Char> &converted, Char *output, int output_size) {
    if (converted.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return fail_conversion(ERROR_INSUFFICIENT_BUFFER);
    }
    auto size = static_cast<int>(converted.size());
    if (output_size == 0) {
      return size;
    }
    if (output_size < size) {
      return fail_conversion(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(converted.begin(), converted.end(), output);
    return size;
  }

  template <class Input, class Output>
  bool valid_buffers(const Input *input, int input_length, const Output *output, int output_size) {
    if (!input || input_length == 0 || input_length < -1 || output_size < 0) {
      return false;
    }
    return output_size == 0 || output;
  }
}  // namespace

extern "C" int WINAPI MultiByteToWideChar(
  UINT CodePage,
  DWORD dwFlags,
  LPCCH lpMultiByteStr,
  int cbMultiByte,
  LPWSTR lpWideCharStr,
  int cchWideChar
) {
  if (!is_utf8_code_page(CodePage) || !valid_buffers(lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar)) {
    return fail_conversion(ERROR_INVALID_PARAMETER);
  }
  if (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) {
    return fail_conversion(ERROR_INVALID_FLAGS);
  }
  auto conversion = (dwFlags & MB_ERR_INVALID_CHARS) ? conversion_e::strict : conversion_e::lenient;
  auto converted = winsim::strings::utf8_to_utf16(input_view(lpMultiByteStr, cbMultiByte), conversion);
  if (!converted) {
    return fail_conversion(ERROR_NO_UNICODE_TRANSLATION);
  }
  return deliver(*converted, lpWideCharStr, cchWideChar);
}

extern "C" int WINAPI WideCharToMultiByte(
  UINT CodePage,
  DWORD dwFlags,
  LPCWCH lpWideCharStr,
  int cchWideChar,
  LPSTR lpMultiByteStr,
  int cbMultiByte,
  LPCCH lpDefaultChar,
  LPBOOL lpUsedDefaultChar
) {
  if (!is_utf8_code_page(CodePage) || !valid_buffers(lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte)) {
    return fail_conversion(ERROR_INVALID_PARAMETER);
  }
  // UTF-8 can encode every character, so Windows refuses a default character for it.
  if (lpDefaultChar || lpUsedDefaultChar) {
    return fail_conversion(ERROR_INVALID_PARAMETER);
  }
  if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
    return fail_conversion(ERROR_INVALID_FLAGS);
  }
  auto conversion = (dwFlags & WC_ERR_INVALID_CHARS) ? conversion_e::strict : conversion_e::lenient;
  auto converted = winsim::strings::utf16_to_utf8(input_view(lpWideCharStr, cchWideChar), conversion);
  if (!converted) {
    return fail_conversion(ERROR_NO_UNICODE_TRANSLATION);
  }
  return deliver(*converted, lpMultiByteStr, cbMultiByte);
}
