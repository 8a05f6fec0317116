/**
 * @file hid_bridge/self_test.cpp
 * @brief The self-test: the host's backend opens the device and resets it.
 */
#include "hid_bridge/self_test.h"

#include <windows.h>

#include "src/platform/windows/hid/hid_backend.h"

namespace vendrakel_hid {
  namespace {
    constexpr int passed = 0;
    constexpr int failed = 1;

    /** Opens and resets the device; the line says which step failed and with which error. */
    int open_and_reset(Backend &backend, std::FILE *output) {
      if (!backend.open()) {
        std::fprintf(output, "FAIL WinUHid Lumivane backend: Win32 %lu\n", static_cast<unsigned long>(GetLastError()));
        return failed;
      }
      if (!backend.reset()) {
        std::fprintf(output, "FAIL reset: %lu\n", static_cast<unsigned long>(GetLastError()));
        return failed;
      }
      std::fprintf(output, "PASS WinUHid Lumivane backend: composite device created, started, all keys/buttons released.\n");
      return passed;
    }
  }  // namespace

  int run_self_test(std::FILE *output) {
    int exit_code;
    {
      // Destroyed before the line is flushed: releases, closes and unloads on every path.
      Backend backend;
      exit_code = open_and_reset(backend, output);
    }
    std::fflush(output);
    return exit_code;
  }
}  // namespace vendrakel_hid
