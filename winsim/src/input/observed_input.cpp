/**
 * @file winsim/src/input/observed_input.cpp
 * @brief Appends device input to the file named by the environment.
 */
#include "input/observed_input.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace winsim::input {
  void observe_report(std::string_view device, const std::vector<std::uint8_t> &report) {
    const char *path = std::getenv(observed_input_file_variable);
    if (!path || !*path) {
      return;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string line {device};
    line += ' ';
    for (const auto byte : report) {
      line += digits[byte >> 4];
      line += digits[byte & 0x0F];
    }
    line += '\n';
    // One line per write, in order, whichever thread reports.
    static std::mutex file_mutex;
    std::lock_guard lock {file_mutex};
    if (auto *file = std::fopen(path, "a")) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
    }
  }
}  // namespace winsim::input
