/**
 * @file tests/helpers/ignore_term.cpp
 * @brief Test program: `ignore_term <milliseconds>` ignores SIGTERM (a
 *        request to close its window), says so with the line "ignoring" on
 *        standard output, and exits with 0 after the time, so only a forced
 *        end stops it sooner.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char *argv[]) {
  if (argc != 2) {
    return 100;
  }
  std::signal(SIGTERM, SIG_IGN);
  std::printf("ignoring\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds {std::atoi(argv[1])});
  return 0;
}
