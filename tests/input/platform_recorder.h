/**
 * @file tests/input/platform_recorder.h
 * @brief A stand-in for the platform input calls that records each call as
 *        one line of text, for the input logic's tests.
 */
#pragma once

#include <string>
#include <vector>

#include "src/platform/input.h"

namespace test_support {
  /** The calls since the last take, in order; empties the record. Any thread. */
  std::vector<std::string> take_platform_calls();

  /** What `gamepad_choices` of the stand-in answers from now on. */
  void set_gamepad_choices(std::vector<platf::gamepad_choice_t> choices);

  /** What `attach_gamepad` of the stand-in returns from now on (0 unless set). */
  void set_attach_result(int result);
}  // namespace test_support
