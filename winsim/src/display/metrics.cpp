/**
 * @file winsim/src/display/metrics.cpp
 * @brief GetSystemMetrics: the virtual desktop spanned by the attached
 *        outputs of the display world, and whether a mouse is present.
 */
#include <algorithm>
#include <climits>

#include <winuser.h>

#include "display/model.h"
#include "tuning/mouse_presence.h"

namespace {
  // Starts out inside out, with left above right, so the first attached output replaces all four
  // edges and an untouched value can be recognised as empty.
  struct bounds_t {
    long left = LONG_MAX;
    long top = LONG_MAX;
    long right = LONG_MIN;
    long bottom = LONG_MIN;
  };

  // Grows one rectangle around the attached outputs. With 1920x1080 at (0, 0) and 1280x1024 at
  // (-1280, 0) it spans -1280 to 1920, so the width is 3200 and the height 1080.
  bounds_t virtual_desktop(const winsim::display::world_t &world) {
    bounds_t bounds;
    for (const auto &adapter : world.adapters) {
      for (const auto &output : adapter.outputs) {
        if (!output.attached) {
          continue;
        }
        bounds.left = std::min<long>(bounds.left, output.left);
        bounds.top = std::min<long>(bounds.top, output.top);
        // The cast keeps the sum signed for outputs placed left of the origin; right and bottom
        // are exclusive edges.
        bounds.right = std::max<long>(bounds.right, output.left + static_cast<long>(output.mode.width));
        bounds.bottom = std::max<long>(bounds.bottom, output.top + static_cast<long>(output.mode.height));
      }
    }
    // No output was attached; the extreme start values must not reach the subtractions in
    // GetSystemMetrics.
    if (bounds.left > bounds.right) {
      return {0, 0, 0, 0};
    }
    return bounds;
  }

  // The output at (0, 0) is the primary one.
  const winsim::display::output_t *primary_output(const winsim::display::world_t &world) {
    for (const auto &adapter : world.adapters) {
      for (const auto &output : adapter.outputs) {
        if (output.attached && output.left == 0 && output.top == 0) {
          return &output;
        }
      }
    }
    return nullptr;
  }
}  // namespace

extern "C" int WINAPI GetSystemMetrics(int nIndex) {
  // Answered before the lock, as it needs nothing from the display world.
  if (nIndex == SM_MOUSEPRESENT) {
    return winsim::tuning::mouse_is_present() ? 1 : 0;
  }
  auto &world = winsim::display::world();
  // Held until the return, because primary points into the world's own vectors.
  std::lock_guard lock {world.mutex};
  auto bounds = virtual_desktop(world);
  const auto *primary = primary_output(world);
  switch (nIndex) {
    case SM_CXSCREEN:
      return primary ? static_cast<int>(primary->mode.width) : 0;
    case SM_CYSCREEN:
      return primary ? static_cast<int>(primary->mode.height) : 0;
    case SM_XVIRTUALSCREEN:
      return static_cast<int>(bounds.left);
    case SM_YVIRTUALSCREEN:
      return static_cast<int>(bounds.top);
    case SM_CXVIRTUALSCREEN:
      return static_cast<int>(bounds.right - bounds.left);
    case SM_CYVIRTUALSCREEN:
      return static_cast<int>(bounds.bottom - bounds.top);
    default:
      return 0;
  }
}
