/**
 * @file src/platform/posix/allocator_limits.cpp
 * @brief glibc's malloc arenas and mapping size for a long-running host.
 */
#include "src/platform/posix/allocator_limits.h"

#include <malloc.h>

namespace platf::posix {
  namespace {
    constexpr int max_arenas = 2;
    constexpr int mapped_block_bytes = 128 * 1024;
  }  // namespace

  void limit_allocator_caches() {
    mallopt(M_ARENA_MAX, max_arenas);
    mallopt(M_MMAP_THRESHOLD, mapped_block_bytes);
  }
}  // namespace platf::posix
