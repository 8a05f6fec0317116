/**
 * @file winsim/src/threads/thread_description.cpp
 * @brief Thread descriptions, kept whole and given to Linux as the thread name.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include <pthread.h>

#include "core/failures.h"
#include "strings/utf.h"
#include "threads/current_thread.h"

#include <processthreadsapi.h>
#include <winbase.h>
#include <winerror.h>

namespace {
  // Linux thread names hold 15 bytes and a terminator.
  constexpr std::size_t linux_thread_name_bytes = 15;

  thread_local std::u16string thread_description;

  bool is_utf8_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
  }

  // The longest prefix of at most `limit` bytes that does not split a character.
  std::string truncate_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) {
      return text;
    }
    auto end = limit;
    while (end > 0 && is_utf8_continuation(text[end])) {
      --end;
    }
    text.resize(end);
    return text;
  }
}  // namespace

extern "C" HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription) {
  if (!winsim::threads::is_current_thread(hThread)) {
    return E_HANDLE;
  }
  if (!lpThreadDescription) {
    return E_INVALIDARG;
  }
  if (auto injected = winsim::core::take_failure("SetThreadDescription")) {
    return static_cast<HRESULT>(injected);
  }
  thread_description = lpThreadDescription;
  // Windows takes any description; the Linux name is only what fits.
  auto name = truncate_utf8(winsim::strings::to_utf8(thread_description), linux_thread_name_bytes);
  pthread_setname_np(pthread_self(), name.c_str());
  return S_OK;
}

extern "C" HRESULT WINAPI GetThreadDescription(HANDLE hThread, PWSTR *ppszThreadDescription) {
  if (!winsim::threads::is_current_thread(hThread)) {
    return E_HANDLE;
  }
  if (!ppszThreadDescription) {
    return E_INVALIDARG;
  }
  auto bytes = (thread_description.size() + 1) * sizeof(WCHAR);
  auto copy = static_cast<PWSTR>(LocalAlloc(LMEM_ZEROINIT, bytes));
  if (!copy) {
    return E_OUTOFMEMORY;
  }
  std::copy(thread_description.begin(), thread_description.end(), copy);
  *ppszThreadDescription = copy;
  return S_OK;
}
