/**
 * @file hid_bridge/inputshim_test_main.cpp
 * @brief inputshim-test: checks that keyboard and mouse injection through
 *        the plug-in beside it can work on this machine. Reads no
 *        arguments; prints one line; exits 0 (PASS) or 1 (FAIL).
 */
#include <cstdio>

#include "hid_bridge/self_test.h"

int main() {
  return vendrakel_hid::run_self_test(stdout);
}
