/**
 * @file tests/helpers/exit_after.cpp
 * @brief Test program: `exit_after <milliseconds> <code>` sleeps, then exits with the code.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char *argv[]) {
  if (argc != 3) {
    return 100;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds {std::atoi(argv[1])});
  return std::atoi(argv[2]);
}
