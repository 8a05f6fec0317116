/**
 * @file winsim/src/audio/mmcss.cpp
 * @brief Registrations with the multimedia class scheduler, recorded.
 */
#include <algorithm>

#include <avrt.h>
#include <errhandlingapi.h>
#include <winerror.h>

#include "audio/model.h"
#include "core/failures.h"

// Records a registration and returns a number as its handle. Both pointers are required, but the
// name's text is not examined, so any task name is accepted.
extern "C" HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex) {
  if (auto error = winsim::core::take_failure("AvSetMmThreadCharacteristicsA")) {
    SetLastError(error);
    return nullptr;
  }
  if (!TaskName || !TaskIndex) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto &model = winsim::audio::model::state();
  std::lock_guard lock {model.mutex};
  // Adds first and uses the new value, so handles differ by 4. A reset clears the list but not
  // this counter, so handles from before it are not issued again.
  const auto handle = model.next_mmcss_handle += 4;
  model.mmcss_handles.push_back(handle);
  *TaskIndex = 1;
  return reinterpret_cast<HANDLE>(handle);
}

extern "C" BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
  auto &model = winsim::audio::model::state();
  std::lock_guard lock {model.mutex};
  // Erasing doubles as validation: an unknown handle, or one already reverted, removes nothing and
  // fails with ERROR_INVALID_HANDLE.
  if (std::erase(model.mmcss_handles, reinterpret_cast<std::uintptr_t>(AvrtHandle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
