/**
 * @file tests/startup/hanging_service_host.cpp
 * @brief The host with one service thread that ignores the "shutdown"
 *        event, so that only the forced stop can end it.
 */
#include <chrono>
#include <thread>

#include "src/startup/startup.h"

namespace {
  [[noreturn]] void never_stops() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours {1});
    }
  }
}  // namespace

int main(int argc, char *argv[]) {
  return startup::run(argc, argv, {never_stops});
}
