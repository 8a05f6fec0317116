/**
 * @file winsim/src/console/ctrl_handlers.cpp
 * @brief Console control handlers and the delivery of console events.
 */
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "core/failures.h"

#include <windows.h>
#include <wincon.h>
#include <errhandlingapi.h>
#include <winerror.h>
#include <winsim/console.h>

namespace {
  void remove_all_handlers();

  struct handler_table_t {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore_ctrl_c = false;

    handler_table_t() {
      winsim::core::register_reset(remove_all_handlers);
    }
  };

  handler_table_t &table() {
    static handler_table_t state;
    return state;
  }

  void remove_all_handlers() {
    auto &state = table();
    std::lock_guard lock {state.mutex};
    state.handlers.clear();
    state.ignore_ctrl_c = false;
  }

  /// What the process does with an event no handler took.
  void default_handling(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
      kill(getpid(), SIGINT);
      return;
    }
    std::_Exit(static_cast<int>(winsim::console::status_control_c_exit));
  }

  /// Calls the handlers, latest first, on the delivering thread; true when one took the event.
  bool deliver(DWORD event) {
    std::vector<PHANDLER_ROUTINE> handlers;
    {
      auto &state = table();
      std::lock_guard lock {state.mutex};
      if (event == CTRL_C_EVENT && state.ignore_ctrl_c) {
        return false;
      }
      handlers.assign(state.handlers.rbegin(), state.handlers.rend());
    }
    for (auto handler : handlers) {
      if (handler(event)) {
        return true;
      }
    }
    default_handling(event);
    return false;
  }
}  // namespace

extern "C" BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  auto &state = table();
  std::lock_guard lock {state.mutex};
  if (!HandlerRoutine) {
    state.ignore_ctrl_c = Add != FALSE;
    return TRUE;
  }
  if (Add) {
    state.handlers.push_back(HandlerRoutine);
    return TRUE;
  }
  auto &handlers = state.handlers;
  for (auto handler = handlers.rbegin(); handler != handlers.rend(); ++handler) {
    if (*handler == HandlerRoutine) {
      handlers.erase(std::next(handler).base());
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

namespace winsim::console {
  std::future<bool> raise_ctrl_event(DWORD event) {
    std::promise<bool> delivered;
    auto future = delivered.get_future();
    // Windows runs the handlers on a thread of their own that nobody joins;
    // one that blocks for good ends with the process.
    std::thread {[event, delivered = std::move(delivered)]() mutable {
      delivered.set_value(deliver(event));
    }}.detach();
    return future;
  }
}  // namespace winsim::console
