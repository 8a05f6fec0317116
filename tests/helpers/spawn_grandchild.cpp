/**
 * @file tests/helpers/spawn_grandchild.cpp
 * @brief Test program: `spawn_grandchild <milliseconds>` starts a child of
 *        its own that sleeps that long (ending on SIGTERM), then exits with
 *        0 at once, so the child outlives it in its process group.
 */
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc != 2) {
    return 100;
  }
  const auto pid = fork();
  if (pid < 0) {
    return 101;
  }
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds {std::atoi(argv[1])});
    _exit(0);
  }
  return 0;
}
