/**
 * @file hid_bridge/inputshim.h
 * @brief The inputshim plug-in's entry points: one composite virtual HID
 *        device (keyboard, relative mouse, absolute mouse) on the WinUHid
 *        driver, and every report checked before it reaches it.
 *
 * The library exports exactly VkWinUHidOpen, VkWinUHidSend and
 * VkWinUHidClose, by these names; DllMain is its entry point. It keeps no
 * state besides the devices it hands out, takes no lock and writes no log:
 * results and the thread's last error say what happened. The calls may come
 * from any thread; a device must not be closed while another thread sends
 * on it.
 */
#pragma once

#include <cstdint>

#include <windows.h>

extern "C" {
  /**
   * @brief Creates and starts the composite device.
   * @return The started device, owned by the caller until VkWinUHidClose;
   *         NULL with the last error of the failed create or start (a device
   *         whose start failed is destroyed first).
   */
  void *WINAPI VkWinUHidOpen();

  /**
   * @brief Writes one input report, unchanged, to the device and waits
   *        until the driver completed it. The report stays the caller's.
   * @return Nonzero once written; 0 with ERROR_INVALID_PARAMETER for a null
   *         device or a report the descriptor does not allow (nothing is
   *         written), or 0 with the error of the failed write.
   */
  BOOL WINAPI VkWinUHidSend(void *device, const std::uint8_t *report, std::uint32_t length);

  /** Stops and destroys the device; a null device is ignored. */
  void WINAPI VkWinUHidClose(void *device);

  /** Turns off thread notifications on process attach; TRUE for every reason. */
  BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
}
