/**
 * @file tests/platform/windows/process/restart_host.cpp
 * @brief Test program: a host that restarts itself. Its program path is the
 *        recorder named by RESTART_RECORDER, so the "new copy" is that
 *        program, started with this process's command line. With
 *        RESTART_WITH_CONSOLE set it has a console window. It asks for a
 *        restart RESTART_REQUESTS times (once by default), printing
 *        "exit request <code> <async>" and "restart <result>" for each, then
 *        exits 0.
 */
#include <cstdio>
#include <cstdlib>

#include <winsim/console.h>
#include <winsim/modules.h>

#include "src/platform/common.h"

namespace {
  int record_exit_request(int exit_code, bool async) {
    std::printf("exit request %d %d\n", exit_code, async ? 1 : 0);
    return 0;
  }
}  // namespace

int main() {
  const char *recorder = std::getenv("RESTART_RECORDER");
  if (!recorder) {
    return 2;
  }
  std::u16string path;
  for (const char *c = recorder; *c; ++c) {
    path += static_cast<char16_t>(*c);
  }
  winsim::modules::set_program_path(path);
  winsim::console::set_console_window(std::getenv("RESTART_WITH_CONSOLE") != nullptr);
  platf::set_exit_request(record_exit_request);
  const char *requests_text = std::getenv("RESTART_REQUESTS");
  const int requests = requests_text ? std::atoi(requests_text) : 1;
  for (int request = 0; request < requests; ++request) {
    std::printf("restart %d\n", platf::restart());
  }
  std::fflush(stdout);
  return 0;
}
