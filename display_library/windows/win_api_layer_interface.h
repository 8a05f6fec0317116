/**
 * @file display_library/windows/win_api_layer_interface.h
 * @brief The Windows display backend's only gateway to the Windows display
 *        APIs, so that the backend's logic can be exercised over any layer.
 */
#pragma once

#include "display_library/types.h"

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace display_device {
  /** @brief Which paths a display-configuration query returns. */
  enum class QueryType {
    Active,  ///< active paths only
    All  ///< every path, active or not
  };

  /** @brief The paths and the mode table their mode indexes refer to, as Windows returned them. */
  struct PathAndModeData {
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  };

  /**
   * @brief The Windows display calls. Implementations keep no state; every
   *        failure is logged where it happens and reported as an empty
   *        result. Paths are virtual-mode aware.
   */
  class WinApiLayerInterface {
  public:
    virtual ~WinApiLayerInterface() = default;

    /** @brief "[code: NAME, message: system text]" for a Windows error code. */
    [[nodiscard]] virtual std::string getErrorString(LONG error_code) const = 0;

    /** @brief The current paths and modes; empty on failure. */
    [[nodiscard]] virtual std::optional<PathAndModeData> queryDisplayConfig(QueryType type) const = 0;

    /** @brief The stable id of the path's monitor; empty when none could be made. */
    [[nodiscard]] virtual std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO &path) const = 0;

    /** @brief The raw EDID of the path's monitor; empty when not available. */
    [[nodiscard]] virtual std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO &path) const = 0;

    /** @brief The target's monitor device path in UTF-8; empty on failure. */
    [[nodiscard]] virtual std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO &path) const = 0;

    /** @brief The monitor's friendly name when it came from the EDID; empty otherwise. */
    [[nodiscard]] virtual std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO &path) const = 0;

    /** @brief The source's GDI device name (such as \\.\DISPLAY1); empty on failure. */
    [[nodiscard]] virtual std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO &path) const = 0;

    /** @brief SetDisplayConfig with these lists and flags; its result, unlogged. */
    [[nodiscard]] virtual LONG setDisplayConfig(std::vector<DISPLAYCONFIG_PATH_INFO> paths, std::vector<DISPLAYCONFIG_MODE_INFO> modes, UINT32 flags) = 0;

    /** @brief The path's HDR state; empty when unsupported or unreadable. */
    [[nodiscard]] virtual std::optional<HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO &path) const = 0;

    /** @brief Switch the path's HDR state; true when Windows accepted it. */
    [[nodiscard]] virtual bool setHdrState(const DISPLAYCONFIG_PATH_INFO &path, HdrState state) = 0;

    /** @brief The display's scale as {percent, 100}; empty when it cannot be computed. */
    [[nodiscard]] virtual std::optional<Rational> getDisplayScale(const std::string &display_name, const DISPLAYCONFIG_SOURCE_MODE &source_mode) const = 0;
  };
}  // namespace display_device
