/**
 * @file src/platform/input.h
 * @brief The platform's input features, as the RTSP handshake announces them.
 */
#pragma once

#include <cstdint>

namespace platf {
  /**
   * @brief The input feature bits announced to clients: bit 0 when pen and
   *        touch input can be injected, bit 1 unless the emulated gamepad is "x360".
   */
  std::uint32_t input_caps();
}  // namespace platf
