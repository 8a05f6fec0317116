/**
 * @file winsim/src/winuhid/devices.cpp
 * @brief The WinUHid driver and its client library's calls: devices kept in
 *        memory with their identity, state and every report written
 *        (winsim/winuhid.h).
 */
#include <memory>
#include <mutex>
#include <utility>

#include <WinUHid.h>

#include "core/failures.h"
#include "input/observed_input.h"

#include <winsim/winuhid.h>

// The caller's handle. It refers to its record by index because the record vector may move its
// elements as it grows, which would leave a stored pointer dangling.
struct _WINUHID_DEVICE {
  /// Index of the device's record in the model.
  std::size_t record_index = 0;
  /// The model generation the record belongs to; a reset starts a new one.
  std::uint64_t generation = 0;
  bool started = false;
};

namespace {
  // State shared by the driver calls and the inspection functions; the mutex guards all the other
  // fields.
  struct winuhid_model_t {
    std::mutex mutex;
    bool driver_installed = true;
    DWORD missing_error = ERROR_FILE_NOT_FOUND;
    std::vector<winsim::winuhid::device_record_t> records;
    // Reports wait here across all devices, in the order they were stored, until take_reports
    // drains them. Each device's record keeps its own copy, which draining leaves alone.
    std::vector<winsim::winuhid::report_t> untaken_reports;
    // Counts handles created and not yet destroyed. A reset leaves it alone, because handles from
    // before the reset are still held and will each decrement it when destroyed.
    int live_devices = 0;
    std::uint64_t generation = 0;
  };

  /// Never destroyed: a program's exit-time destructors (a process-wide HID
  /// backend's last releases) may still reach the driver after the
  /// substitute's own statics are gone.
  winuhid_model_t &winuhid_model() {
    static auto &instance = *new winuhid_model_t;
    return instance;
  }

  void reset_winuhid_model() {
    auto &state = winuhid_model();
    std::lock_guard lock {state.mutex};
    state.driver_installed = true;
    state.missing_error = ERROR_FILE_NOT_FOUND;
    state.records.clear();
    state.untaken_reports.clear();
    // Handles that outlive the reset keep the old number, which cuts them off from records added
    // afterwards.
    ++state.generation;
  }

  void register_winuhid_reset() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      winsim::core::register_reset(&reset_winuhid_model);
    });
  }

  /// The record of a device of the current generation; null for one created before a reset.
  winsim::winuhid::device_record_t *device_record_of(winuhid_model_t &state, const _WINUHID_DEVICE &device) {
    // The index alone is not enough: a handle with index 0 from generation 0 would otherwise match
    // the first device created in generation 1. The result points into the vector, so use it only
    // while holding the mutex.
    if (device.generation != state.generation || device.record_index >= state.records.size()) {
      return nullptr;
    }
    return &state.records[device.record_index];
  }

  // Copies the descriptor bytes, so the record does not depend on the caller's buffer. For the
  // instance and hardware IDs it keeps only whether they were supplied.
  winsim::winuhid::device_record_t device_record_from(const WINUHID_DEVICE_CONFIG &config) {
    winsim::winuhid::device_record_t record;
    record.event_mask = static_cast<int>(config.SupportedEvents);
    record.vendor_id = config.VendorID;
    record.product_id = config.ProductID;
    record.version_number = config.VersionNumber;
    const auto *descriptor = static_cast<const std::uint8_t *>(config.ReportDescriptor);
    if (descriptor) {
      record.report_descriptor.assign(descriptor, descriptor + config.ReportDescriptorLength);
    }
    record.container_id = config.ContainerId;
    record.has_instance_id = config.InstanceID != nullptr;
    record.has_hardware_ids = config.HardwareIDs != nullptr;
    record.length_overrides[0] = config.InputReportByteLengthOverride;
    record.length_overrides[1] = config.OutputReportByteLengthOverride;
    record.length_overrides[2] = config.FeatureReportByteLengthOverride;
    return record;
  }
}  // namespace

namespace winsim::winuhid {
  void set_driver_installed(bool installed, DWORD missing_error) {
    register_winuhid_reset();
    auto &state = winuhid_model();
    std::lock_guard lock {state.mutex};
    state.driver_installed = installed;
    state.missing_error = missing_error;
  }

  // Returns a snapshot copied under the lock; later driver calls do not change it.
  std::vector<device_record_t> devices() {
    auto &state = winuhid_model();
    std::lock_guard lock {state.mutex};
    return state.records;
  }

  int live_devices() {
    auto &state = winuhid_model();
    std::lock_guard lock {state.mutex};
    return state.live_devices;
  }

  // Swaps in an empty list under the lock, so a report is handed out once and an immediate second
  // call returns nothing.
  std::vector<report_t> take_reports() {
    auto &state = winuhid_model();
    std::lock_guard lock {state.mutex};
    return std::exchange(state.untaken_reports, {});
  }
}  // namespace winsim::winuhid

extern "C" PWINUHID_DEVICE WINAPI WinUHidCreateDevice(PCWINUHID_DEVICE_CONFIG Config) {
  register_winuhid_reset();
  // A null descriptor is accepted as long as its length is zero.
  if (!Config || (Config->ReportDescriptorLength && !Config->ReportDescriptor)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto &state = winuhid_model();
  std::lock_guard lock {state.mutex};
  if (!state.driver_installed) {
    SetLastError(state.missing_error);
    return nullptr;
  }
  if (const auto error = winsim::core::take_failure("WinUHidCreateDevice")) {
    SetLastError(error);
    return nullptr;
  }
  state.records.push_back(device_record_from(*Config));
  ++state.live_devices;
  // The record was just appended, so its index is the size minus one: 0 for the first device after
  // a reset. The lock is still held, so no other creation can shift that.
  return new _WINUHID_DEVICE {state.records.size() - 1, state.generation, false};
}

extern "C" BOOL WINAPI WinUHidStartDevice(PWINUHID_DEVICE Device, PWINUHID_EVENT_CALLBACK EventCallback, PVOID) {
  // A device starts once; a second call fails with the same error as a null handle.
  if (!Device || Device->started) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const auto error = winsim::core::take_failure("WinUHidStartDevice")) {
    SetLastError(error);
    return FALSE;
  }
  auto &state = winuhid_model();
  std::lock_guard lock {state.mutex};
  Device->started = true;
  // A handle from before a reset still starts successfully; there is just no record to update.
  if (auto *record = device_record_of(state, *Device)) {
    record->started = true;
    record->started_with_callback = EventCallback != nullptr;
  }
  return TRUE;
}

extern "C" BOOL WINAPI WinUHidSubmitInputReport(PWINUHID_DEVICE Device, LPCVOID Report, DWORD ReportSize) {
  if (!Device || !Report || ReportSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Device->started) {
    // The device's write handle exists only once it is started.
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (const auto error = winsim::core::take_failure("WinUHidSubmitInputReport")) {
    SetLastError(error);
    return FALSE;
  }
  const auto *bytes = static_cast<const std::uint8_t *>(Report);
  winsim::winuhid::report_t report {bytes, bytes + ReportSize};
  // Runs before the mutex is taken, so the observer is not called with the model locked.
  winsim::input::observe_report("winuhid", report);
  auto &state = winuhid_model();
  std::lock_guard lock {state.mutex};
  // The record takes a copy first because the shared list then moves the report away. A device
  // from before a reset has no record, yet its report still joins the shared list.
  if (auto *record = device_record_of(state, *Device)) {
    record->reports.push_back(report);
  }
  state.untaken_reports.push_back(std::move(report));
  return TRUE;
}

extern "C" VOID WINAPI WinUHidDestroyDevice(PWINUHID_DEVICE Device) {
  if (!Device) {
    return;
  }
  // Declared before the lock, so the handle is freed after the mutex is released on return.
  std::unique_ptr<_WINUHID_DEVICE> owned {Device};
  auto &state = winuhid_model();
  std::lock_guard lock {state.mutex};
  if (auto *record = device_record_of(state, *owned)) {
    // The record is marked, not erased: erasing would shift the indexes held by other handles and
    // lose the device's history.
    record->destroyed = true;
  }
  // Applies to handles from before a reset too: create, reset, destroy takes the count from 1 to 1
  // to 0.
  --state.live_devices;
}
