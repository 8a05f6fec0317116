/**
 * @file winsim/src/process/crt_files.h
 * @brief Handles that stand for C runtime file descriptors.
 */
#pragma once

#include <windows.h>

#include "core/handles.h"

namespace winsim::process {

  /// The handle _get_osfhandle gives for a descriptor; the descriptor stays
  /// the C runtime's.
  class crt_file_object_t: public core::kernel_object_t {
  public:
    explicit crt_file_object_t(int fd):
        fd {fd} {
    }

    const int fd;
  };

  /// The descriptor behind a handle from _get_osfhandle, or -1.
  int descriptor_of(HANDLE handle);

}  // namespace winsim::process
