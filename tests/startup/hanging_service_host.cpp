/**
 * @file tests/startup/hanging_service_host.cpp
 * @brief The host with one service thread that ignores the "shutdown"
 *        event, so that only the forced stop can end it; the stop comes
 *        after FORCED_STOP_DELAY_MS (set by the build, for its test too) instead of the host's ten seconds.
 */
#include <chrono>
#include <thread>

#include "src/startup/entry_handler.h"
#include "src/startup/startup.h"

namespace {
  [[noreturn]] void never_stops() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours {1});
    }
  }
}  // namespace

int main(int argc, char *argv[]) {
  set_force_shutdown_delay(std::chrono::milliseconds {FORCED_STOP_DELAY_MS});
  return startup::run(argc, argv, {never_stops});
}
