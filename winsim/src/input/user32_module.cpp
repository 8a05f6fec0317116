/**
 * @file winsim/src/input/user32_module.cpp
 * @brief The resident "user32.dll" module and its synthetic pointer devices,
 *        which keep a deep copy of every injected array (winsim/input.h).
 */
#include <map>
#include <mutex>
#include <vector>

#include <windows.h>
#include <winuser.h>

#include "core/failures.h"

#include <winsim/input.h>
#include <winsim/modules.h>

struct HSYNTHETICPOINTERDEVICE__ {
  int serial;
};

namespace {
  // Not recursive, so find_device does not lock it and relies on its callers to hold it.
  std::mutex devices_mutex;
  std::vector<winsim::input::synthetic_pointer_device_t> devices;  ///< every device since the last reset
  int failed_injections = 0;

  void reset_devices() {
    std::lock_guard lock {devices_mutex};
    devices.clear();
    failed_injections = 0;
  }

  // Runs on each create call, but call_once lets only the first one register the reset.
  void register_devices_reset() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      winsim::core::register_reset(&reset_devices);
    });
  }

  // The returned pointer leads into the vector, so it is good only while the caller holds the
  // mutex; a later push_back may move the records. Destroyed devices count as unknown.
  winsim::input::synthetic_pointer_device_t *find_device(HSYNTHETICPOINTERDEVICE device) {
    if (!device) {
      return nullptr;
    }
    for (auto &known : devices) {
      if (known.serial == device->serial && !known.destroyed) {
        return &known;
      }
    }
    return nullptr;
  }

  extern "C" HSYNTHETICPOINTERDEVICE WINAPI winsim_create_synthetic_pointer_device(POINTER_INPUT_TYPE type, ULONG max_count, POINTER_FEEDBACK_MODE) {
    register_devices_reset();
    if (auto error = winsim::core::take_failure("CreateSyntheticPointerDevice")) {
      SetLastError(error);
      return nullptr;
    }
    // A pen device must have exactly one contact, a touch device from 1 to 256.
    if ((type != PT_TOUCH && type != PT_PEN) || max_count == 0 || (type == PT_PEN && max_count != 1) || max_count > 256) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::lock_guard lock {devices_mutex};
    // Records are not erased one by one, so the size plus one is unused since the last reset:
    // after two devices, destroyed or not, the next serial is 3.
    const int serial = static_cast<int>(devices.size()) + 1;
    devices.push_back({serial, type, max_count, false, {}});
    return new HSYNTHETICPOINTERDEVICE__ {serial};
  }

  extern "C" BOOL WINAPI winsim_inject_synthetic_pointer_input(HSYNTHETICPOINTERDEVICE device, const POINTER_TYPE_INFO *records, UINT32 count) {
    // Taken before the failure check, because that path changes the counter too.
    std::lock_guard lock {devices_mutex};
    if (auto error = winsim::core::take_failure("InjectSyntheticPointerInput")) {
      ++failed_injections;
      SetLastError(error);
      return FALSE;
    }
    auto *known = find_device(device);
    if (!known || !records || count == 0 || count > known->max_count) {
      ++failed_injections;
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Builds a new vector from the range, so the caller may reuse or free its array after the
    // call.
    known->injections.emplace_back(records, records + count);
    return TRUE;
  }

  extern "C" void WINAPI winsim_destroy_synthetic_pointer_device(HSYNTHETICPOINTERDEVICE device) {
    if (!device) {
      return;
    }
    {
      std::lock_guard lock {devices_mutex};
      if (auto *known = find_device(device)) {
        // The record stays, so its injections can still be read after the device is gone.
        known->destroyed = true;
      }
    }
    // Freed last, since find_device reads the serial through this pointer.
    delete device;
  }
}  // namespace

namespace winsim::input {
  void install_user32(bool synthetic_pointer) {
    // Stays empty when the feature is switched off, so the module is installed without these entry
    // points.
    std::vector<modules::export_t> exports;
    if (synthetic_pointer) {
      exports.emplace_back("CreateSyntheticPointerDevice", &winsim_create_synthetic_pointer_device);
      exports.emplace_back("InjectSyntheticPointerInput", &winsim_inject_synthetic_pointer_input);
      exports.emplace_back("DestroySyntheticPointerDevice", &winsim_destroy_synthetic_pointer_device);
    }
    modules::install({"user32.dll", std::move(exports), true});
  }

  std::vector<synthetic_pointer_device_t> synthetic_pointer_devices() {
    std::lock_guard lock {devices_mutex};
    // Returns a copy made under the lock, which later injections do not change.
    return devices;
  }

  int synthetic_pointer_failed_injections() {
    std::lock_guard lock {devices_mutex};
    return failed_injections;
  }
}  // namespace winsim::input
