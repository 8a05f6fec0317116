/**
 * @file winsim/include/winstring.h
 * @brief Windows Runtime strings: immutable UTF-16 text behind a handle.
 */
#pragma once

#include "hstring.h"
#include "winnt.h"

extern "C" {

// Copies `length` UTF-16 units into a new string; a null handle stands for
// the empty string. E_INVALIDARG for a null source with a length.
HRESULT WINAPI WindowsCreateString(LPCWSTR sourceString, UINT32 length, HSTRING *string);
// Frees a string made by WindowsCreateString; null does nothing.
HRESULT WINAPI WindowsDeleteString(HSTRING string);
// The string's text (terminated) and, when asked, its length; "" for null.
PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32 *length);
}
