/**
 * @file winsim/src/tuning/recorders.cpp
 * @brief Timer resolution, timer period, MMCSS, priority class and Mouse
 *        Keys, kept as state for tests (winsim/tuning.h).
 */
#include <cstdint>
#include <mutex>

#include <dwmapi.h>
#include <errhandlingapi.h>
#include <processthreadsapi.h>
#include <timeapi.h>
#include <winerror.h>
#include <winuser.h>

#include <winsim/tuning.h>

#include "core/failures.h"
#include "tuning/mouse_presence.h"

namespace winsim::tuning {
  namespace {
    // Records system tuning requests in one process-wide state instead of applying them to the
    // host. The Windows entry points check their arguments, and many first ask for an injected
    // failure; they then read or change the state under its mutex. The functions in winsim::tuning
    // let tests inspect the same fields or preset the mouse ones. A registered reset puts the
    // defaults back.
    constexpr ULONG coarsest_resolution = 156250;
    // A larger number means a coarser timer, so the finest value is the lower bound when a request
    // is clamped.
    constexpr ULONG finest_resolution = 5000;

    MOUSEKEYS default_mouse_keys() {
      return {sizeof(MOUSEKEYS), MKF_AVAILABLE, 40, 1000, 0, 0, 0};
    }

    struct state_t {
      // Guards the fields below; state() does not take it, so callers lock it themselves.
      std::mutex mutex;
      ULONG resolution = coarsest_resolution;
      // Counts timeBeginPeriod calls not yet matched by timeEndPeriod.
      int periods = 0;
      bool mmcss = false;
      DWORD priority = NORMAL_PRIORITY_CLASS;
      bool mouse_present = true;
      MOUSEKEYS keys = default_mouse_keys();
    };

    // Declared early because state() registers it and it calls state() in turn.
    void reset_state();

    state_t &state() {
      static state_t recorded;
      // The comma expression makes registration part of a static's initialisation, so it runs
      // once, at first use, even when several threads arrive together.
      static const bool registered = (core::register_reset(reset_state), true);
      (void) registered;
      return recorded;
    }

    // Fields are assigned one by one because the mutex makes the struct unassignable; a new field
    // needs its default both here and in state_t.
    void reset_state() {
      auto &recorded = state();
      std::lock_guard lock {recorded.mutex};
      recorded.resolution = coarsest_resolution;
      recorded.periods = 0;
      recorded.mmcss = false;
      recorded.priority = NORMAL_PRIORITY_CLASS;
      recorded.mouse_present = true;
      recorded.keys = default_mouse_keys();
    }

    BOOL fail(DWORD error) {
      SetLastError(error);
      return FALSE;
    }
  }  // namespace

  std::uint32_t timer_resolution() {
    // Calling state() again while holding the lock is fine, as it only returns a reference and
    // never locks.
    std::lock_guard lock {state().mutex};
    return state().resolution;
  }

  int time_periods_held() {
    std::lock_guard lock {state().mutex};
    return state().periods;
  }

  bool mmcss_enabled() {
    std::lock_guard lock {state().mutex};
    return state().mmcss;
  }

  DWORD priority_class() {
    std::lock_guard lock {state().mutex};
    return state().priority;
  }

  void set_mouse_present(bool present) {
    std::lock_guard lock {state().mutex};
    state().mouse_present = present;
  }

  MOUSEKEYS mouse_keys() {
    std::lock_guard lock {state().mutex};
    return state().keys;
  }

  // Stores the settings as given, without the size check that SystemParametersInfoW makes.
  void set_mouse_keys(const MOUSEKEYS &settings) {
    std::lock_guard lock {state().mutex};
    state().keys = settings;
  }
}  // namespace winsim::tuning

extern "C" LONG WINAPI NtQueryTimerResolution(PULONG MinimumResolution, PULONG MaximumResolution, PULONG CurrentResolution) {
  using namespace winsim::tuning;
  // The injected value is returned directly as the status; unlike the BOOL calls here, the Nt
  // calls do not set the last error.
  if (auto status = winsim::core::take_failure("NtQueryTimerResolution")) {
    return static_cast<LONG>(status);
  }
  std::lock_guard lock {state().mutex};
  *MinimumResolution = coarsest_resolution;
  *MaximumResolution = finest_resolution;
  *CurrentResolution = state().resolution;
  return 0;
}

extern "C" LONG WINAPI NtSetTimerResolution(ULONG DesiredResolution, BOOLEAN SetResolution, PULONG CurrentResolution) {
  using namespace winsim::tuning;
  if (auto status = winsim::core::take_failure("NtSetTimerResolution")) {
    return static_cast<LONG>(status);
  }
  std::lock_guard lock {state().mutex};
  if (SetResolution) {
    // Clamps to the supported range: 1000 becomes 5000, 200000 becomes 156250, and 10000 stays as
    // it is. When SetResolution is false the value is left alone and just reported below.
    state().resolution = DesiredResolution < finest_resolution ? finest_resolution : DesiredResolution > coarsest_resolution ? coarsest_resolution : DesiredResolution;
  }
  *CurrentResolution = state().resolution;
  return 0;
}

extern "C" MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
  using namespace winsim::tuning;
  // Only a period of 1 is modelled, so the count needs no record of which period each caller asked
  // for.
  if (uPeriod != 1) {
    return TIMERR_NOCANDO;
  }
  std::lock_guard lock {state().mutex};
  ++state().periods;
  return TIMERR_NOERROR;
}

extern "C" MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
  using namespace winsim::tuning;
  std::lock_guard lock {state().mutex};
  // An end without a matching begin is refused, which keeps the count from going below zero; two
  // begins and one end leave 1.
  if (uPeriod != 1 || state().periods == 0) {
    return TIMERR_NOCANDO;
  }
  --state().periods;
  return TIMERR_NOERROR;
}

extern "C" HRESULT WINAPI DwmEnableMMCSS(BOOL fEnableMMCSS) {
  using namespace winsim::tuning;
  if (auto result = winsim::core::take_failure("DwmEnableMMCSS")) {
    return static_cast<HRESULT>(result);
  }
  std::lock_guard lock {state().mutex};
  state().mmcss = fEnableMMCSS != FALSE;
  return S_OK;
}

extern "C" BOOL WINAPI SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
  using namespace winsim::tuning;
  // Only the GetCurrentProcess pseudo-handle is accepted, and this is checked before an injected
  // failure is taken.
  if (hProcess != GetCurrentProcess()) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (auto error = winsim::core::take_failure("SetPriorityClass")) {
    return fail(error);
  }
  // Just these two classes are modelled; any other leaves the recorded class unchanged.
  if (dwPriorityClass != NORMAL_PRIORITY_CLASS && dwPriorityClass != HIGH_PRIORITY_CLASS) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard lock {state().mutex};
  state().priority = dwPriorityClass;
  return TRUE;
}

extern "C" DWORD WINAPI GetPriorityClass(HANDLE hProcess) {
  using namespace winsim::tuning;
  if (hProcess != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    // Zero signals failure, as it is not one of the classes that can be recorded.
    return 0;
  }
  std::lock_guard lock {state().mutex};
  return state().priority;
}

extern "C" BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni) {
  using namespace winsim::tuning;
  const bool get = uiAction == SPI_GETMOUSEKEYS;
  if (!get && uiAction != SPI_SETMOUSEKEYS) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Reading and writing use separate failure names, so a test can make one fail and let the other
  // succeed.
  if (auto error = winsim::core::take_failure(get ? "SystemParametersInfoW(SPI_GETMOUSEKEYS)" : "SystemParametersInfoW(SPI_SETMOUSEKEYS)")) {
    return fail(error);
  }
  auto *settings = static_cast<MOUSEKEYS *>(pvParam);
  // The caller must fill in cbSize even when reading, because it is checked before the structure
  // is overwritten.
  if (uiParam != 0 || fWinIni != 0 || !settings || settings->cbSize != sizeof(MOUSEKEYS)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard lock {state().mutex};
  if (get) {
    *settings = state().keys;
  }
  else {
    state().keys = *settings;
  }
  return TRUE;
}

namespace winsim::tuning {
  bool mouse_is_present() {
    std::lock_guard lock {state().mutex};
    return state().mouse_present;
  }
}  // namespace winsim::tuning
