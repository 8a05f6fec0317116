/**
 * @file src/display/video_standin.cpp
 * @brief Until the display configuration glue exists: every display that
 *        capture can see counts as an active device, and configured output
 *        names are the capture names already.
 */
#include "src/display/display_device.h"

#include "src/platform/capture.h"

namespace display_device {
  EnumeratedDeviceList enumerate_devices() {
    EnumeratedDeviceList devices;
    for (const auto &name : platf::display_names(platf::mem_type_e::system)) {
      EnumeratedDevice device;
      device.device_id = name;
      device.display_name = name;
      device.info = EnumeratedDevice::Info {};
      devices.push_back(std::move(device));
    }
    return devices;
  }

  std::string output_name_for_device(const std::string &output_name) {
    return output_name;
  }
}  // namespace display_device
