/**
 * @file winsim/src/core/local_memory.cpp
 * @brief LocalAlloc and LocalFree over the C heap.
 */
#include <algorithm>
#include <cstdlib>

#include <errhandlingapi.h>
#include <winbase.h>
#include <winerror.h>

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != LMEM_FIXED) {
    // Movable blocks need LocalLock; nothing in the host uses them.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A zero-byte fixed block is still a distinct, freeable block.
  auto size = std::max<SIZE_T>(uBytes, 1);
  void *block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return block;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}
