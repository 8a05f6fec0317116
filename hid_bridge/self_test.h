/**
 * @file hid_bridge/self_test.h
 * @brief The body of inputshim-test: opens the plug-in beside the program
 *        through the host's own HID backend, releases every key and button,
 *        and reports the outcome in one line.
 */
#pragma once

#include <cstdio>

namespace vendrakel_hid {
  /**
   * @brief Runs the self-test once and writes its one PASS or FAIL line to
   *        `output`. The backend lives only inside the call: a device it
   *        opened is released and closed, and the plug-in unloaded, before
   *        it returns.
   * @return 0 for PASS, 1 for FAIL: the exit code of inputshim-test.
   */
  int run_self_test(std::FILE *output);
}  // namespace vendrakel_hid
