/**
 * @file src/platform/posix/allocator_limits.h
 * @brief glibc's allocator set up for a host that runs session after
 *        session: what sessions free goes back to the system.
 */
#pragma once

namespace platf::posix {
  /**
   * @brief Caps glibc's malloc arenas at two and fixes the size from which
   *        a block is mapped on its own at 128 KiB.
   *
   * By default each thread that allocates may get an arena of its own (up
   * to eight per core), and freeing a large mapped block raises the mapping
   * size, after which frame-sized buffers are carved from the arenas. What
   * ended sessions freed then stays resident. With the mapping size fixed,
   * frame buffers are mapped and unmapped whole.
   *
   * Call on the main thread before any other thread starts. An allocator
   * that is not glibc's (a sanitizer's) refuses and keeps its own ways.
   */
  void limit_allocator_caches();
}  // namespace platf::posix
