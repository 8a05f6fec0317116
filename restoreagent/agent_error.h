/**
 * @file restoreagent/agent_error.h
 * @brief The agent's error model: a failed check raises an error text made
 *        of a code word, ":" and the last Windows error in decimal, which
 *        the program entry catches once.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace restoreagent {

  /// A failed check; `what()` is the error text.
  class agent_error_t: public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

  /// `code` + ":" + the calling thread's last Windows error.
  std::string error_text_of(const char *code);

  /// Raises `error_text_of(code)` unless `condition` holds.
  void check_or_throw(bool condition, const char *code);

  /// Raises `code` alone, for the two codes that carry no error number.
  [[noreturn]] void raise_without_error(const char *code);

}  // namespace restoreagent
