/**
 * @file winsim/src/threads/sleep.cpp
 * @brief Sleep, on the substitute's clock.
 */
#include <chrono>
#include <thread>

#include <synchapi.h>
#include <winbase.h>

#include "machine/model.h"
#include "winsim/clock.h"

// Zero only yields the processor and finite times sleep on the simulated clock, while INFINITE
// first consults the machine model and then loops on real sleeps without returning.
extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    winsim::machine::end_endless_wait_if_asked();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours {24});
    }
  }
  winsim::clock::sleep_for(std::chrono::milliseconds {dwMilliseconds});
}
