/**
 * @file winsim/src/display_config/gdi.cpp
 * @brief GDI's monitors over the display world, and the system DPI.
 */
#include <algorithm>
#include <cstring>

#include <windows.h>

#include "core/failures.h"
#include "display_config/view.h"
#include "strings/utf.h"

namespace winsim::display_config {
  namespace {
    /// The attached outputs, one monitor each, in world order.
    std::vector<display::output_t> attached_outputs(const display::world_t &world) {
      std::vector<display::output_t> outputs;
      for (const auto &adapter : world.adapters) {
        for (const auto &output : adapter.outputs) {
          // A clone shares its host output's place on the desktop, so it gets no entry of its own
          // here; one attached output with two clones is still one monitor.
          if (output.attached) {
            outputs.push_back(output);
          }
        }
      }
      return outputs;
    }

    // The handle is the position in attached_outputs plus one, so the first monitor does not get a
    // null handle. GetMonitorInfoA reverses this, which ties a handle's meaning to the current
    // list of attached outputs.
    HMONITOR monitor_handle(std::size_t index) {
      return reinterpret_cast<HMONITOR>(index + 1);
    }

    // Right and bottom are exclusive edges: an output at left 1920 with width 2560 ends at 4480,
    // where a neighbour would start.
    RECT monitor_rectangle(const display::output_t &output) {
      return RECT {output.left, output.top, output.left + static_cast<LONG>(output.mode.width), output.top + static_cast<LONG>(output.mode.height)};
    }
  }  // namespace
}  // namespace winsim::display_config

using namespace winsim::display_config;

extern "C" BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData) {
  if (hdc || lprcClip || !lpfnEnum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The outputs are copied under the lock and the callback runs after it is released, because a
  // callback commonly calls GetMonitorInfoA, which takes the same mutex.
  std::vector<winsim::display::output_t> outputs;
  {
    auto &world = winsim::display::world();
    std::lock_guard lock {world.mutex};
    outputs = attached_outputs(world);
  }
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    auto rectangle = monitor_rectangle(outputs[index]);
    if (!lpfnEnum(monitor_handle(index), nullptr, &rectangle, dwData)) {
      break;
    }
  }
  return TRUE;
}

extern "C" BOOL WINAPI GetMonitorInfoA(HMONITOR hMonitor, LPMONITORINFO lpmi) {
  if (auto error = winsim::core::take_failure("GetMonitorInfoA")) {
    SetLastError(error);
    return FALSE;
  }
  // The size tells the two layouts apart. It decides below whether szDevice exists in the caller's
  // buffer, so any other value has to be refused before anything is written.
  if (!lpmi || (lpmi->cbSize != sizeof(MONITORINFO) && lpmi->cbSize != sizeof(MONITORINFOEXA))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto &world = winsim::display::world();
  std::lock_guard lock {world.mutex};
  const auto outputs = attached_outputs(world);
  const auto index = reinterpret_cast<std::uintptr_t>(hMonitor);
  if (index == 0 || index > outputs.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto &output = outputs[index - 1];
  lpmi->rcMonitor = monitor_rectangle(output);
  // No taskbar is modelled, so the work area is the whole monitor.
  lpmi->rcWork = lpmi->rcMonitor;
  // The primary monitor is recognised by its position at the desktop origin.
  lpmi->dwFlags = output.left == 0 && output.top == 0 ? MONITORINFOF_PRIMARY : 0;
  if (lpmi->cbSize == sizeof(MONITORINFOEXA)) {
    auto *extended = reinterpret_cast<LPMONITORINFOEXA>(lpmi);
    const auto name = winsim::strings::to_utf8(output.device_name);
    // Leaves room for the terminator: with CCHDEVICENAME at 32, at most 31 bytes of the name are
    // copied.
    const auto length = std::min(name.size(), std::size_t {CCHDEVICENAME - 1});
    std::memcpy(extended->szDevice, name.data(), length);
    extended->szDevice[length] = 0;
  }
  return TRUE;
}

extern "C" UINT WINAPI GetDpiForSystem() {
  auto &world = winsim::display::world();
  std::lock_guard lock {world.mutex};
  return state().system_dpi;
}
