/**
 * @file tests/startup/nvidia_host.cpp
 * @brief The host on the substitute's fake NVIDIA driver, with one service
 *        that runs a stream's start and stop and then asks the host to end.
 *
 * NVIDIA_BASE_BEFORE sets the base profile's OGL_CPL_PREFER_DXPRESENT
 * before start-up ("absent" or a number); NVIDIA_CRASH_WHILE_STREAMING ends
 * the process in the middle of the stream, skipping the exit sequence.
 * After start-up returns the program prints "base after exit: " and the
 * value (or "absent").
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nvapi.h>
#include <winsim/nvapi.h>

#include "src/platform/host_tuning.h"
#include "src/startup/entry_handler.h"
#include "src/startup/startup.h"

namespace {
  std::string base_text() {
    const auto value = winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID);
    return value ? std::to_string(*value) : "absent";
  }

  void stream_then_exit() {
    platf::on_streaming_start();
    std::printf("base while streaming: %s\n", base_text().c_str());
    std::fflush(stdout);
    if (std::getenv("NVIDIA_CRASH_WHILE_STREAMING")) {
      std::_Exit(3);
    }
    platf::on_streaming_stop();
    run_state::request_exit(0, true);
  }
}  // namespace

int main(int argc, char *argv[]) {
  winsim::nvapi::install_driver();
  if (const char *before = std::getenv("NVIDIA_BASE_BEFORE"); before && std::string {before} != "absent") {
    winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, static_cast<std::uint32_t>(std::stoul(before)));
  }
  const int exit_code = startup::run(argc, argv, {stream_then_exit});
  std::printf("base after exit: %s\n", base_text().c_str());
  return exit_code;
}
