/**
 * @file winsim/src/input/observed_input.h
 * @brief Input the simulated devices received, appended to a file that a test
 *        names in the environment, so that a test driving the host as another
 *        process can see what its devices got.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace winsim::input {
  /// The environment variable naming the file; nothing is written while it is unset or empty.
  inline constexpr const char *observed_input_file_variable = "WINSIM_INPUT_RECORD_FILE";

  /// Appends one line "<device> <hex of report>" to the file, when one is named.
  void observe_report(std::string_view device, const std::vector<std::uint8_t> &report);
}  // namespace winsim::input
