/**
 * @file winsim/src/dxgi/duplication.h
 * @brief Desktop duplication of one output of the display world.
 */
#pragma once

#include <string>
#include <vector>

#include <dxgi1_2.h>

#include "d3d11/resources.h"

namespace winsim::dxgi {

  /// A new duplication (one reference) of the named output for `device`,
  /// delivering frames in the output's format when `formats` has it, else
  /// in the first of `formats`.
  IDXGIOutputDuplication *make_duplication(d3d11::device_t *device, std::u16string device_name, std::vector<DXGI_FORMAT> formats);

}  // namespace winsim::dxgi
