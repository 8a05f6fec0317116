/**
 * @file tests/restoreagent/agent_test_support.h
 * @brief Small helpers of the agent's in-process tests.
 */
#pragma once

#include <filesystem>
#include <string>

#include "restoreagent/agent_error.h"
#include "restoreagent/wide_text.h"

namespace restoreagent_test {

  /// The error text an operation raises; empty when it raises none.
  template <class operation_t>
  std::string error_of(operation_t operation) {
    try {
      operation();
    } catch (const restoreagent::agent_error_t &error) {
      return error.what();
    }
    return {};
  }

  /// The code word of an error text (before the colon).
  inline std::string code_of(const std::string &error_text) {
    return error_text.substr(0, error_text.find(':'));
  }

  inline restoreagent::wide_text_t wide(const std::filesystem::path &path) {
    return restoreagent::widen(path.string());
  }

  inline restoreagent::wide_text_t wide(const std::string &text) {
    return restoreagent::widen(text);
  }

  inline restoreagent::wide_text_t wide(const char *text) {
    return restoreagent::widen(text);
  }

}  // namespace restoreagent_test
