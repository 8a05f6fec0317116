/**
 * @file winsim/src/ui/control.cpp
 * @brief Test control of the window model.
 */
#include "ui/window_registry.h"

#include <winsim/messages.h>

namespace winsim::messages {
  // Copies the window table out for a caller, and queues the end-of-session messages that
  // GetMessageA later hands to the window procedures; both work under the registry lock.
  std::vector<window_info_t> windows() {
    auto &state = ui::registry();
    std::lock_guard lock {state.mutex};
    std::vector<window_info_t> result;
    for (const auto &[handle, window] : state.windows) {
      result.push_back({handle, window.class_name, window.title, window.style, window.ex_style, window.visible, window.thread_id});
    }
    return result;
  }

  std::size_t end_session(bool ending) {
    auto &state = ui::registry();
    std::lock_guard lock {state.mutex};
    std::size_t reached = 0;
    for (const auto &[handle, window] : state.windows) {
      // Windows with a parent are skipped, so one top-level window and two children yield a return
      // value of 1, with two messages queued.
      if (window.parent) {
        continue;
      }
      auto &queue = *state.queues.at(window.thread_id);
      queue.sent.push_back(ui::make_message(handle, WM_QUERYENDSESSION, 0, 0));
      queue.sent.push_back(ui::make_message(handle, WM_ENDSESSION, ending ? TRUE : FALSE, 0));
      queue.wake.notify_all();
      ++reached;
    }
    return reached;
  }
}  // namespace winsim::messages
