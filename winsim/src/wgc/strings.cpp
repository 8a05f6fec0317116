/**
 * @file winsim/src/wgc/strings.cpp
 * @brief Windows Runtime strings: a handle owns a copy of its text.
 */
#include <new>
#include <string>

#include <winerror.h>
#include <winstring.h>

#include "wgc/inspectable.h"

struct HSTRING__ {
  std::u16string text;
};

namespace winsim::wgc {
  // A null handle stands for the empty string, so it yields empty text instead of being
  // dereferenced.
  std::u16string text_of(HSTRING string) {
    return string ? string->text : std::u16string {};
  }
}  // namespace winsim::wgc

// Zero length succeeds with a null handle and allocates nothing; only then may the source be null.
// The length counts UTF-16 units, not bytes.
extern "C" HRESULT WINAPI WindowsCreateString(LPCWSTR sourceString, UINT32 length, HSTRING *string) {
  if (!string || (!sourceString && length > 0)) {
    return E_INVALIDARG;
  }
  *string = length == 0 ? nullptr : new (std::nothrow) HSTRING__ {std::u16string(sourceString, length)};
  return length == 0 || *string ? S_OK : E_OUTOFMEMORY;
}

extern "C" HRESULT WINAPI WindowsDeleteString(HSTRING string) {
  delete string;
  return S_OK;
}

// The buffer belongs to the handle and lasts until WindowsDeleteString; null gives a static empty
// string.
extern "C" PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32 *length) {
  if (length) {
    *length = string ? static_cast<UINT32>(string->text.size()) : 0;
  }
  return string ? string->text.c_str() : u"";
}
