/**
 * @file src/platform/windows/system/signals.cpp
 * @brief SIGINT and SIGTERM through the C runtime, which calls a handler on
 *        an ordinary thread: the raising thread, or the console's control
 *        thread for Ctrl+C.
 */
#include "src/platform/signals.h"

#include <csignal>

namespace platf {
  std::unique_ptr<signal_delivery_t> start_signal_delivery() {
    return std::make_unique<signal_delivery_t>();
  }

  void route_signal(int signal_number, signal_handler_t handler) {
    std::signal(signal_number, handler);
  }

  int raise_signal(int signal_number) {
    return std::raise(signal_number);
  }
}  // namespace platf
