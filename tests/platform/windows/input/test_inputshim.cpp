// A plug-in built by the tests in place of inputshim.dll: it checks each
// report as the real plug-in does and records the ones it accepts, for the
// tests to read back through its test_inputshim_* exports. Built once more
// without VkWinUHidSend (INPUTSHIM_WITHOUT_SEND).
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <windows.h>

#include "hid_bridge/validate_report.h"

#define INPUTSHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
  std::mutex state_mutex;
  // Each accepted report as its length then its bytes. Nothing here has a
  // destructor: a process-wide backend sends its last releases from its own
  // exit-time destructor, which runs after this library's when the library
  // was loaded after the backend was made.
  std::array<std::uint8_t, 1 << 20> received_reports;
  std::size_t received_length = 0;
  DWORD open_error = 0;
  int passing_sends_first = 0;
  int failing_sends = 0;
  DWORD send_error = 0;
  int open_devices = 0;
  char device_marker = 0;
}  // namespace

INPUTSHIM_EXPORT void *WINAPI VkWinUHidOpen() {
  std::lock_guard lock {state_mutex};
  if (open_error) {
    SetLastError(open_error);
    return nullptr;
  }
  ++open_devices;
  return &device_marker;
}

#ifndef INPUTSHIM_WITHOUT_SEND
INPUTSHIM_EXPORT BOOL WINAPI VkWinUHidSend(void *device, const std::uint8_t *report, std::uint32_t length) {
  std::lock_guard lock {state_mutex};
  if (!device || !vendrakel_hid::validate_report(report, length)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (passing_sends_first > 0) {
    --passing_sends_first;
  } else if (failing_sends > 0) {
    --failing_sends;
    SetLastError(send_error);
    return FALSE;
  }
  if (received_length + 1 + length <= received_reports.size()) {
    received_reports[received_length++] = static_cast<std::uint8_t>(length);
    std::memcpy(received_reports.data() + received_length, report, length);
    received_length += length;
  }
  return TRUE;
}
#endif

INPUTSHIM_EXPORT void WINAPI VkWinUHidClose(void *device) {
  std::lock_guard lock {state_mutex};
  if (device) {
    --open_devices;
  }
}

/** Copies the reports received so far, each as its length then its bytes, and forgets them. */
INPUTSHIM_EXPORT std::size_t test_inputshim_take_reports(std::uint8_t *buffer, std::size_t capacity) {
  std::lock_guard lock {state_mutex};
  std::size_t used = 0;
  while (used < received_length && used + 1 + received_reports[used] <= capacity) {
    used += 1 + received_reports[used];
  }
  std::memcpy(buffer, received_reports.data(), used);
  received_length = 0;
  return used;
}

/** Makes opens fail with `error` (0 lets them succeed again). */
INPUTSHIM_EXPORT void test_inputshim_fail_open(DWORD error) {
  std::lock_guard lock {state_mutex};
  open_error = error;
}

/** Makes the next `count` valid sends fail with `error`. */
INPUTSHIM_EXPORT void test_inputshim_fail_sends(int count, DWORD error) {
  std::lock_guard lock {state_mutex};
  passing_sends_first = 0;
  failing_sends = count;
  send_error = error;
}

/** Lets `passing` valid sends through, then makes the `count` after them fail with `error`. */
INPUTSHIM_EXPORT void test_inputshim_fail_sends_after(int passing, int count, DWORD error) {
  std::lock_guard lock {state_mutex};
  passing_sends_first = passing;
  failing_sends = count;
  send_error = error;
}

INPUTSHIM_EXPORT int test_inputshim_open_devices() {
  std::lock_guard lock {state_mutex};
  return open_devices;
}
