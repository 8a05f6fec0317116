/**
 * @file src/platform/windows/capture/dxgi_constants.h
 * @brief Numbers the Windows capture sources share.
 */
#pragma once

#include <cstdint>

namespace platf::dxgi {
  /** Bytes shifted right by this many bits give MiB. */
  inline constexpr int mib_shift = 20;

  /** The pause between two attempts to open a desktop duplication. */
  inline constexpr std::uint32_t duplication_retry_sleep_ms = 200;

  inline constexpr std::uint32_t amd_vendor_id = 0x1002;
  inline constexpr std::uint32_t nvidia_vendor_id = 0x10DE;
  inline constexpr std::uint32_t intel_vendor_id = 0x8086;
}  // namespace platf::dxgi
