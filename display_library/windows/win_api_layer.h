/**
 * @file display_library/windows/win_api_layer.h
 * @brief The Windows display API layer and its support functions.
 */
#pragma once

#include "display_library/windows/win_api_layer_interface.h"

#include <string>

namespace display_device {
  /**
   * @brief The layer over the real Windows calls: Connecting and Configuring
   *        Displays, the Setup API and registry for EDIDs, GDI monitors and
   *        the system DPI. Stateless; never throws for a Windows failure.
   */
  class WinApiLayer: public WinApiLayerInterface {
  public:
    [[nodiscard]] std::string getErrorString(LONG error_code) const override;
    [[nodiscard]] std::optional<PathAndModeData> queryDisplayConfig(QueryType type) const override;
    [[nodiscard]] std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO &path) const override;
    [[nodiscard]] std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO &path) const override;
    [[nodiscard]] std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO &path) const override;
    [[nodiscard]] std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO &path) const override;
    [[nodiscard]] std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO &path) const override;
    [[nodiscard]] LONG setDisplayConfig(std::vector<DISPLAYCONFIG_PATH_INFO> paths, std::vector<DISPLAYCONFIG_MODE_INFO> modes, UINT32 flags) override;
    [[nodiscard]] std::optional<HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO &path) const override;
    [[nodiscard]] bool setHdrState(const DISPLAYCONFIG_PATH_INFO &path, HdrState state) override;
    [[nodiscard]] std::optional<Rational> getDisplayScale(const std::string &display_name, const DISPLAYCONFIG_SOURCE_MODE &source_mode) const override;
  };

  /** @brief UTF-16 text as it is held for the Windows calls. */
  using WideString = std::basic_string<WCHAR>;

  /** @brief The EDID bytes and the device instance identifier (ending with its null unit) of a monitor. */
  struct EdidAndInstanceId {
    std::vector<std::byte> edid;
    WideString instance_id;
  };

  /** @brief UTF-8 of UTF-16 text; empty (logged) on failure, empty without a call for empty input. */
  std::string toUtf8(const WinApiLayerInterface &layer, const WideString &text);

  /** @brief The target's monitor device path up to its first null; empty (logged) on failure. */
  WideString getTargetDeviceName(const WinApiLayerInterface &layer, const LUID &adapter_id, UINT32 target_id);

  /** @brief Whether Windows is 10.0 build 26100 or later; asked afresh on every call. */
  bool is_W11_24H2_OrAbove(const WinApiLayerInterface &layer);

  /** @brief The multi-line text of one path for the verbose dump of a query. */
  std::string pathToString(const DISPLAYCONFIG_PATH_INFO &path);

  /**
   * @brief The EDID and instance identifier of the monitor interface whose
   *        device path equals this one (case-insensitively); empty when none
   *        matched, a step failed (logged) or the EDID is empty.
   */
  std::optional<EdidAndInstanceId> getDeviceInstanceIdAndEdid(const WinApiLayerInterface &layer, const WideString &device_path);
}  // namespace display_device
