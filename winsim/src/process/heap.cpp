/**
 * @file winsim/src/process/heap.cpp
 * @brief The process heap over the C heap.
 */
#include <cstdlib>

#include <heapapi.h>

#include "process/model.h"

namespace {
  /// The one process heap; never dereferenced.
  const HANDLE process_heap = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFE0000));
}  // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void) {
  return process_heap;
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != process_heap || winsim::core::take_failure("HeapAlloc")) {
    return nullptr;
  }
  const auto size = dwBytes == 0 ? 1 : dwBytes;
  return (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != process_heap) {
    return FALSE;
  }
  std::free(lpMem);
  return TRUE;
}
