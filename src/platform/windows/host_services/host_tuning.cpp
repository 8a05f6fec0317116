/**
 * @file src/platform/windows/host_services/host_tuning.cpp
 * @brief Host tuning while streaming: timer resolution, MMCSS, priority,
 *        NVIDIA profiles, WLAN media streaming mode and Mouse Keys.
 */
#include "src/platform/host_tuning.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <windows.h>
#include <dwmapi.h>
#include <timeapi.h>
#include <winuser.h>
#include <wlanapi.h>

#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/platform/windows/host_services/nvprefs_interface.h"

// ntdll's timer resolution calls; no SDK header declares them.
extern "C" LONG WINAPI NtQueryTimerResolution(PULONG MinimumResolution, PULONG MaximumResolution, PULONG CurrentResolution);
extern "C" LONG WINAPI NtSetTimerResolution(ULONG DesiredResolution, BOOLEAN SetResolution, PULONG CurrentResolution);

namespace platf {
  namespace {
    using wlan_open_handle_t = DWORD(WINAPI *)(DWORD, PVOID, PDWORD, PHANDLE);
    using wlan_close_handle_t = DWORD(WINAPI *)(HANDLE, PVOID);
    using wlan_free_memory_t = void(WINAPI *)(PVOID);
    using wlan_enum_interfaces_t = DWORD(WINAPI *)(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST *);
    using wlan_set_interface_t = DWORD(WINAPI *)(HANDLE, const GUID *, WLAN_INTF_OPCODE, DWORD, const PVOID, PVOID);

    /** The WLAN API's entry points: all resolved or all empty. */
    struct wlan_api_t {
      wlan_open_handle_t open_handle = nullptr;
      wlan_close_handle_t close_handle = nullptr;
      wlan_free_memory_t free_memory = nullptr;
      wlan_enum_interfaces_t enum_interfaces = nullptr;
      wlan_set_interface_t set_interface = nullptr;
    };

    wlan_api_t wlan_api;
    std::once_flag wlan_api_once;
    HANDLE wlan_handle = nullptr;

    std::atomic<bool> timer_resolution_set {false};

    /** A failure that repeats on every frame is written at most this often. */
    constexpr std::chrono::seconds mouse_keys_failure_log_interval {10};

    /**
     * Mouse Keys state: the encode loop and the session threads both reach
     * it, so it has its own lock. The encode loop asks on every frame; the
     * notice and the failures are written once per stream, then the
     * failures at most once per interval.
     */
    struct mouse_keys_state_t {
      std::mutex mutex;
      bool forced = false;
      MOUSEKEYS saved {};
      bool announced = false;
      std::optional<logging::rate_limited_log_t> failures;  ///< made by the stream's first failure
    };

    mouse_keys_state_t mouse_keys;

    constexpr DWORD wlan_client_version = 2;
    constexpr UINT time_period_ms = 1;

    bool nt_set_timer_resolution(bool finest) {
      ULONG coarsest = 0;
      ULONG finest_available = 0;
      ULONG current = 0;
      if (NtQueryTimerResolution(&coarsest, &finest_available, &current) < 0) {
        return false;
      }
      return NtSetTimerResolution(finest ? finest_available : coarsest, TRUE, &current) >= 0;
    }

    void raise_timer_resolution() {
      if (nt_set_timer_resolution(true)) {
        timer_resolution_set.exchange(true);
        return;
      }
      BOOST_LOG(error) << "NtSetTimerResolution() failed, falling back to timeBeginPeriod()";
      timeBeginPeriod(time_period_ms);
      timer_resolution_set.exchange(false);
    }

    void lower_timer_resolution() {
      if (!timer_resolution_set.exchange(false)) {
        timeEndPeriod(time_period_ms);
        return;
      }
      if (!nt_set_timer_resolution(false)) {
        BOOST_LOG(error) << "nt_set_timer_resolution_min() failed even though nt_set_timer_resolution_max() succeeded";
      }
    }

    void tune_nvidia_profiles() {
      auto &profiles = nvprefs::host_profile_manager();
      if (!profiles.load()) {
        return;
      }
      if (!profiles.holds_undo_file()) {
        profiles.restore_and_remove_undo_file();
      }
      profiles.tune_application_profile();
      profiles.tune_global_profile();
      profiles.unload();
    }

    void enable_wlan_low_latency() {
      if (!wlan_api.open_handle) {
        return;
      }
      DWORD negotiated_version = 0;
      if (wlan_api.open_handle(wlan_client_version, nullptr, &negotiated_version, &wlan_handle) != ERROR_SUCCESS) {
        wlan_handle = nullptr;
        return;
      }
      PWLAN_INTERFACE_INFO_LIST interfaces = nullptr;
      if (wlan_api.enum_interfaces(wlan_handle, nullptr, &interfaces) != ERROR_SUCCESS) {
        wlan_api.close_handle(wlan_handle, nullptr);
        wlan_handle = nullptr;
        return;
      }
      for (DWORD i = 0; i < interfaces->dwNumberOfItems; ++i) {
        const auto &interface_info = interfaces->InterfaceInfo[i];
        if (interface_info.isState != wlan_interface_state_connected) {
          continue;
        }
        BOOL streaming_mode = TRUE;
        if (wlan_api.set_interface(wlan_handle, &interface_info.InterfaceGuid, wlan_intf_opcode_media_streaming_mode, sizeof(streaming_mode), &streaming_mode, nullptr) == ERROR_SUCCESS) {
          BOOST_LOG(info) << "WLAN interface " << i << " is now in low latency mode";
        }
      }
      wlan_api.free_memory(interfaces);
    }

    /** A failed attempt to force Mouse Keys; the caller holds the lock. */
    void report_mouse_keys_failure(const std::string &failure) {
      if (!mouse_keys.failures) {
        mouse_keys.failures.emplace(warning, "", mouse_keys_failure_log_interval, host_clock::now);
      }
      mouse_keys.failures->occurred(failure);
    }

    void restore_mouse_keys() {
      std::lock_guard lock {mouse_keys.mutex};
      mouse_keys.announced = false;
      mouse_keys.failures.reset();
      if (!mouse_keys.forced) {
        return;
      }
      mouse_keys.forced = false;
      if (!SystemParametersInfoW(SPI_SETMOUSEKEYS, 0, &mouse_keys.saved, 0)) {
        const auto code = GetLastError();
        BOOST_LOG(warning) << "Unable to restore original state of Mouse Keys: " << code;
      }
    }

    template <class Function>
    Function resolve(HMODULE module, const char *name) {
      return reinterpret_cast<Function>(GetProcAddress(module, name));
    }
  }  // namespace

  void load_wlanapi() {
    HMODULE module = LoadLibraryExA("wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
      BOOST_LOG(debug) << "wlanapi.dll is not available on this OS";
      return;
    }
    wlan_api_t api {
      resolve<wlan_open_handle_t>(module, "WlanOpenHandle"),
      resolve<wlan_close_handle_t>(module, "WlanCloseHandle"),
      resolve<wlan_free_memory_t>(module, "WlanFreeMemory"),
      resolve<wlan_enum_interfaces_t>(module, "WlanEnumInterfaces"),
      resolve<wlan_set_interface_t>(module, "WlanSetInterface"),
    };
    if (!api.open_handle || !api.close_handle || !api.free_memory || !api.enum_interfaces || !api.set_interface) {
      BOOST_LOG(error) << "wlanapi.dll is missing exports?";
      wlan_api = {};
      FreeLibrary(module);
      return;
    }
    // Stays loaded for the life of the process.
    wlan_api = api;
  }

  void on_streaming_start() {
    std::call_once(wlan_api_once, load_wlanapi);
    DwmEnableMMCSS(TRUE);
    raise_timer_resolution();
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    tune_nvidia_profiles();
    enable_wlan_low_latency();
    force_mouse_keys();
  }

  void on_streaming_stop() {
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    lower_timer_resolution();
    DwmEnableMMCSS(FALSE);
    if (wlan_handle) {
      wlan_api.close_handle(wlan_handle, nullptr);
      wlan_handle = nullptr;
    }
    restore_mouse_keys();
  }

  void force_mouse_keys() {
    std::lock_guard lock {mouse_keys.mutex};
    if (mouse_keys.forced || GetSystemMetrics(SM_MOUSEPRESENT) != 0) {
      return;
    }
    if (!std::exchange(mouse_keys.announced, true)) {
      BOOST_LOG(info) << "A mouse was not detected. Lumivane will enable Mouse Keys while streaming to force the mouse cursor to appear.";
    }
    mouse_keys.saved = {};
    mouse_keys.saved.cbSize = sizeof(MOUSEKEYS);
    if (!SystemParametersInfoW(SPI_GETMOUSEKEYS, 0, &mouse_keys.saved, 0)) {
      const auto code = GetLastError();
      report_mouse_keys_failure("Unable to get current state of Mouse Keys: " + std::to_string(code));
      return;
    }
    MOUSEKEYS forced {};
    forced.cbSize = sizeof(MOUSEKEYS);
    forced.dwFlags = MKF_MOUSEKEYSON | MKF_AVAILABLE;
    forced.iMaxSpeed = 10;
    forced.iTimeToMaxSpeed = 1000;
    if (!SystemParametersInfoW(SPI_SETMOUSEKEYS, 0, &forced, 0)) {
      const auto code = GetLastError();
      report_mouse_keys_failure("Unable to enable Mouse Keys: " + std::to_string(code));
      return;
    }
    mouse_keys.forced = true;
  }
}  // namespace platf
