/**
 * @file kits/include/windows.graphics.h
 * @brief Windows.Graphics: the integer size of the Windows Runtime.
 */
#pragma once

#include <windows.h>

namespace ABI::Windows::Graphics {
  struct SizeInt32 {
    INT32 Width;
    INT32 Height;
  };
}  // namespace ABI::Windows::Graphics
