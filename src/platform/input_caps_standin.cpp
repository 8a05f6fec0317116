/**
 * @file src/platform/input_caps_standin.cpp
 * @brief Until input injection exists, the host announces no input features.
 */
#include "src/platform/input.h"

namespace platf {
  std::uint32_t input_caps() {
    return 0;
  }
}  // namespace platf
