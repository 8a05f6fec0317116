/**
 * @file display_library/windows/device_id.h
 * @brief The name-based UUID that names a display.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace display_device::detail {
  /**
   * @brief "{" + the RFC 4122 version 5 UUID (SHA-1, nil namespace) of the
   *        data in lower-case hexadecimal + "}"; empty when SHA-1 fails.
   */
  std::string makeDeviceIdFromData(const std::vector<std::byte> &data);
}  // namespace display_device::detail
