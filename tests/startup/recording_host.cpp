/**
 * @file tests/startup/recording_host.cpp
 * @brief The host with one service that prints what start-up has told the
 *        substitute about the process ("shutdown parameters: " level and
 *        flags in hexadecimal, or "none") and then asks the host to end.
 */
#include <cstdio>

#include <winsim/process.h>

#include "src/startup/entry_handler.h"
#include "src/startup/startup.h"

namespace {
  void report_then_exit() {
    if (const auto parameters = winsim::process::shutdown_parameters()) {
      std::printf("shutdown parameters: 0x%lX 0x%lX\n", static_cast<unsigned long>(parameters->level), static_cast<unsigned long>(parameters->flags));
    } else {
      std::printf("shutdown parameters: none\n");
    }
    std::fflush(stdout);
    run_state::request_exit(0, true);
  }
}  // namespace

int main(int argc, char *argv[]) {
  return startup::run(argc, argv, {report_then_exit});
}
