/**
 * @file display_library/windows/win_display_device.h
 * @brief The Windows implementation of the display device interface.
 */
#pragma once

#include "display_library/win_display_device_interface.h"
#include "display_library/windows/win_api_layer_interface.h"

#include <memory>

namespace display_device {
  /**
   * @brief Reads and changes the displays through a Windows API layer. Holds
   *        only the layer; every operation queries Windows afresh and takes
   *        no lock, so callers serialise their calls.
   */
  class WinDisplayDevice: public WinDisplayDeviceInterface {
  public:
    /** @brief Takes the layer over; throws std::logic_error for a null one. */
    explicit WinDisplayDevice(std::shared_ptr<WinApiLayerInterface> w_api);

    [[nodiscard]] bool isApiAccessAvailable() const override;
    [[nodiscard]] EnumeratedDeviceList enumAvailableDevices() const override;
    [[nodiscard]] std::string getDisplayName(const std::string &device_id) const override;
    [[nodiscard]] ActiveTopology getCurrentTopology() const override;
    [[nodiscard]] bool isTopologyValid(const ActiveTopology &topology) const override;
    [[nodiscard]] bool isTopologyTheSame(const ActiveTopology &lhs, const ActiveTopology &rhs) const override;
    [[nodiscard]] bool setTopology(const ActiveTopology &new_topology) override;
    [[nodiscard]] DeviceDisplayModeMap getCurrentDisplayModes(const std::set<std::string> &device_ids) const override;
    [[nodiscard]] bool setDisplayModes(const DeviceDisplayModeMap &modes) override;
    [[nodiscard]] bool isPrimary(const std::string &device_id) const override;
    [[nodiscard]] bool setAsPrimary(const std::string &device_id) override;
    [[nodiscard]] HdrStateMap getCurrentHdrStates(const std::set<std::string> &device_ids) const override;
    [[nodiscard]] bool setHdrStates(const HdrStateMap &states) override;

  private:
    std::shared_ptr<WinApiLayerInterface> m_w_api;
  };

  /**
   * @brief One attempt to set the modes: tolerant of rates within 0.9 Hz
   *        (flags 0x86A0), or strict (0x82A0). True when applied or already
   *        equal; nothing is sent when a display cannot be found.
   */
  bool trySetDisplayModes(WinApiLayerInterface &w_api, const DeviceDisplayModeMap &modes, bool strict);
}  // namespace display_device
