/**
 * @file src/platform/windows/system/console.cpp
 * @brief The console's close event routed to the host's handler.
 */
#include "src/platform/signals.h"

#include <atomic>

#include <windows.h>
#include <wincon.h>

namespace platf {
  namespace {
    std::atomic<console_close_handler_t> close_handler {nullptr};

    /** Takes the close event only; the rest goes on to the default handling. */
    BOOL WINAPI console_ctrl_handler(DWORD ctrl_type) {
      const auto handler = close_handler.load();
      if (ctrl_type != CTRL_CLOSE_EVENT || !handler) {
        return FALSE;
      }
      handler();
      return TRUE;
    }
  }  // namespace

  bool route_console_close(console_close_handler_t handler) {
    close_handler = handler;
    return SetConsoleCtrlHandler(console_ctrl_handler, TRUE) != FALSE;
  }
}  // namespace platf
